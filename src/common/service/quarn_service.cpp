/*
 * Holds the service interface's defaulted destructor, defined out of line.
 */
#include "common/service/quarn_service.hpp"

namespace quarn::common {

QuarnService::~QuarnService() = default;

}  // namespace quarn::common
