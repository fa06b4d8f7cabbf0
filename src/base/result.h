#pragma once
// Result<T> holds either a T or a base::Error. Check it before dereferencing; never call
// value() on an error (it would throw, and we do not throw across modules).
#include <boost/system/result.hpp>

#include "base/error.h"

namespace base {

template <typename T = void>
using Result = boost::system::result<T, Error>;

}  // namespace base
