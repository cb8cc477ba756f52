// Boost 1.74's Asio headers use std::exchange without including <utility>.
#include <utility>

#include <boost/asio/impl/src.hpp>
