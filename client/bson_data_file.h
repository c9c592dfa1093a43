#pragma once

// The raw BSON files the terminal keeps per instrument and period under its data directory.

#include <optional>
#include <string>
#include <string_view>

namespace se {

// The whole file of the instrument key ("600000.SH", market after the last dot, upper-cased)
// and period name, under dataDir/<market>/<period seconds>/<code>_<data type>.bo. Nothing
// for a key without a dot or an unknown period. Throws std::runtime_error
// "Failed to open BSON file: " + path for a file that cannot be read: also for a data directory
// that is not an existing absolute directory, a market or code that is not one path component,
// and a file that is not a regular file or is reached through a link below the data directory.
std::optional<std::string> readBsonDataFile(const std::string& dataDir, std::string_view key,
                                            std::string_view period);

}  // namespace se
