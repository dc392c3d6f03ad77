#pragma once
// The user's folders as every program takes them: the home folder from $HOME (the account's
// home from the user database only when HOME is unset or empty), the cache folder from
// $XDG_CACHE_HOME, else the home folder's .cache, and the data folder from $XDG_DATA_HOME, else
// the home folder's .local/share.
#include <string>

namespace support {

// Empty when neither names one.
std::string homeFolder();
// An XDG_CACHE_HOME that is not an absolute path is ignored, as the XDG rules say.
std::string cacheFolder();
// An XDG_DATA_HOME that is not an absolute path is ignored, the same way.
std::string dataFolder();

}  // namespace support
