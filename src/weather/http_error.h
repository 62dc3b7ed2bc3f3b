#pragma once
// The failure of a station request answered with a status outside 200 to 299.

#include <string>

#include "client/exchange.h"

namespace skyvane::weather {

// Keeps the whole exchange; immutable once made, so any thread may read it.
class HttpError {
 public:
  explicit HttpError(client::Exchange resp) : Resp(std::move(resp)) {}

  // Status, method and masked URL, both header sets and the trimmed body.
  std::string Error() const;

  const client::Exchange Resp;
};

}  // namespace skyvane::weather
