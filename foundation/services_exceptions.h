// Root of the exceptions of the service units (the service helper's and the export service's
// exception classes derive from it). RaiseException(text) and RaiseException(format, args...)
// raise an instance of the class they are called on.
#pragma once

#include "platform/exception.h"

namespace quor {

QUOR_EXCEPTION_CLASS(EQuorServicesException, Exception);

}  // namespace quor
