#include "core/systemError.h"

namespace Corvane {

SystemError::SystemError(int error, std::string message)
    : std::system_error(error, std::generic_category())
    , text(std::move(message))
{
}

SystemError SystemError::withReason(int error, const std::string& message)
{
    return SystemError(error, message + ": " + std::generic_category().message(error));
}

} // namespace Corvane
