/*
 * Draws the open test's averaged frame on an off-screen colour grid, outlines the failing cells in
 * red and saves the picture as a PNG. The image is encoded in memory and then handed to one atomic
 * write, so a failed encoding leaves the file at the path untouched. The reason for a failure is
 * written through why, which must not be null.
 */
#include "cli/judge_picture.h"

#include <QBuffer>
#include <QByteArray>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>

#include "charts/colour_grid.h"
#include "platform/fs/atomic_file.h"

namespace tavrin::cli {

bool WriteJudgePicture(const capview2::JudgeOutcome& o, uint32_t startRgb, uint32_t endRgb,
                       const std::filesystem::path& path, std::string* why) {
  if (o.x <= 0 || o.y <= 0 || o.openAverage.size() != size_t(o.x) * size_t(o.y)) {
    *why = path.string() + ": there is no open frame to draw";
    return false;
  }
  charts::ColourGrid grid;
  grid.SetColours(startRgb, endRgb);
  grid.SetArea(o.x, o.y);
  charts::GridBlock block;
  block.columns = o.x;
  block.rows = o.y;
  for (double v : o.openAverage) block.values.push_back(int32_t(std::lround(v)));
  charts::GridSeries series;
  series.blocks.push_back(std::move(block));
  grid.SetSeries({series});
  grid.SetTitle("open: averaged frame, failing nodes outlined");
  grid.SetMarks(true, 9);
  // About 40 pixels a cell, within 800 × 600 .. 2400 × 1800.
  const QSize size(std::clamp(o.x * 40 + 120, 800, 2400), std::clamp(o.y * 40 + 120, 600, 1800));
  // A 30 by 20 panel gets 1320 by 920 pixels; a 10 by 10 one would get 520 each way and is raised
  // to 800 by 600.
  grid.resize(size);
  QImage image = grid.Render(size);
  {
    // The painter lives in its own block so that it has finished with the image before the image
    // is saved.
    QPainter p(&image);
    QPen pen(QColor(220, 0, 0));
    pen.setWidth(3);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    for (const capview2::JudgeTest& t : o.tests) {
      if (t.name != "open") continue;
      for (const capview2::JudgeFailure& f : t.failures) {
        const QRect r = grid.CellRect(f.x, f.y);
        if (!r.isEmpty()) p.drawRect(r.adjusted(1, 1, -1, -1));
      }
    }
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) {
    *why = path.string() + ": the picture could not be encoded";
    return false;
  }
  return WriteFileAtomically(path, std::string_view(png.constData(), size_t(png.size())), why);
}

}  // namespace tavrin::cli
