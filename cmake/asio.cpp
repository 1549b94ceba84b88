// Asio's functions that are not templates, compiled once for the whole build instead of in every
// source that includes Asio (BOOST_ASIO_SEPARATE_COMPILATION, set for every target by zu_options).
#include <boost/asio/impl/src.hpp>
