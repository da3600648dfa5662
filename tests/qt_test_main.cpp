// GoogleTest main for form tests: one QApplication for the whole run, offscreen by default.
#include <gtest/gtest.h>

#include <QApplication>

#include "platform/qtloop/c_numbers.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  tavrin::KeepPlainNumbers();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
