#include "base/ThreadRole.h"

#include "BuildConfig.h"

namespace base {

bool threadChecksOn() {
#if defined(VUZORUD_DEV)
  return true;
#else
  return false;
#endif
}

}  // namespace base
