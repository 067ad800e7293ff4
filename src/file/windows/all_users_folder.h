#pragma once

#include <string>

// Where the application data of all users lies on a system whose Shell cannot tell: beside the
// user's profile, under the name that the Shell's language gives it. Throws Common::Error.
std::u16string GuessAllUsersDataPath();
