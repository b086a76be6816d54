// The exit statuses of every qev command.
#pragma once

namespace qevcli {

enum Exit : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitPartial = 3 };

}  // namespace qevcli
