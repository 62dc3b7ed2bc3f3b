/*
 * Picks a station's label: its Name, untrimmed, unless absent or blank, else its ID.
 */
#include "common/text.h"
#include "config/config.h"

namespace skyvane {

std::string Station::GetLabel() const {
  if (Name && !TrimUnicodeSpace(*Name).empty()) return *Name;
  return ID;
}

}  // namespace skyvane
