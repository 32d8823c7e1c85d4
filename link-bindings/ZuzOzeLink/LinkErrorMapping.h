#pragma once
// Every failure of the networking library that reaches the application passes through here
// into the kit's LinkError, with a sentence the user can read.
#include <exception>
#include <string>

#include "kit/link/LinkError.h"

namespace zuzoze {

// A kit LinkError unchanged; a DerUrid::LinkError by its case; anything else `closed`
// carrying the error's own description.
LinkError linkErrorMapping(std::exception_ptr error);
LinkError linkErrorMapping(const std::exception& error);
// The sentence for a rejection reason code; unknown codes come back unchanged.
std::string describeRejection(const std::string& reason);

}  // namespace zuzoze
