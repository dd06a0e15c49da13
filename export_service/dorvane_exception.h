// The export service's exception classes.
#pragma once

#include "foundation/services_exceptions.h"

namespace quor {

QUOR_EXCEPTION_CLASS(EQuorDorvaneCustomException, EQuorServicesException);
QUOR_EXCEPTION_CLASS(EQuorDorvaneException, EQuorDorvaneCustomException);

}  // namespace quor
