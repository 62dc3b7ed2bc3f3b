#pragma once
// Building the station request's URL and keeping the API key out of every text shown.

#include <string>
#include <string_view>

namespace skyvane::weather {

// Form-encodes one name or value: ASCII letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte becomes "%" and two upper-case hex digits.
std::string FormEncode(std::string_view s);

// The query string of a station request: the five parameters in byte order of their names.
std::string BuildQuery(std::string_view apiKey, std::string_view stationId);

// baseUrl + "?" + BuildQuery(...).
std::string BuildStationUrl(std::string_view baseUrl, std::string_view apiKey,
                            std::string_view stationId);

// Replaces the value of every apiKey query parameter in `text` with the mask, keeping "apiKey=".
// A value ends at "&", "#", a double quote, white space or the end of the text.
std::string MaskApiKey(std::string_view text);

// MaskApiKey, then every remaining occurrence of the key itself (raw or form-encoded) replaced
// by the mask: the last line of defence for texts that echo the key in other places.
std::string Scrub(std::string_view text, std::string_view apiKey);

}  // namespace skyvane::weather
