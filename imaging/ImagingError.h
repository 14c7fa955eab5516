// The one exception type the imaging layer throws; what() is a short text a user understands.
#pragma once

#include <stdexcept>
#include <string>

namespace imaging {

class ImagingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace imaging
