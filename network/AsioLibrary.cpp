// Boost.Asio and Boost.Beast compiled once for the plug-in and everything linking it, in builds
// that define BOOST_ASIO_SEPARATE_COMPILATION (the debug and sanitizer builds: every translation
// unit using them then skips their non-template code). Release builds keep them header-only,
// so the compiler may inline them as before.
#if defined(BOOST_ASIO_SEPARATE_COMPILATION)
#include <boost/asio/impl/src.hpp>
#endif
#if defined(BOOST_BEAST_SEPARATE_COMPILATION)
#include <boost/beast/src.hpp>
#endif
