#include "runtime/calls/provider_error.hpp"
