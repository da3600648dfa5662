#pragma once

#include <clocale>

namespace tavrin {

// Qt's application object takes the user's locale for the C library too, and a decimal-comma
// locale would then write "1040,7" into records, reports and JSON and read "0.5" as 0. Called
// right after the application object is made: numbers and times in files are the C library's
// plain ones whatever the user's locale; what the screen shows goes through QLocale and still
// follows the user.
inline void KeepPlainNumbers() {
  std::setlocale(LC_NUMERIC, "C");
  std::setlocale(LC_TIME, "C");
}

}  // namespace tavrin
