// Boost.JSON's definitions for the tests that read JSON with it (header-only
// use: no Boost library is linked).  Suites linked with the shared library
// alone take all of them from here.  Suites linked with the library's
// internal archive (QEV_TEST_JSON_BESIDE_ARCHIVE) take the incremental
// parser's part from the archive's answer parser, which defines it, and the
// rest from here.
#ifndef QEV_TEST_JSON_BESIDE_ARCHIVE
#include <boost/json/src.hpp>
#else
#include <boost/json.hpp>
#include <boost/json/detail/impl/format.ipp>
#include <boost/json/detail/impl/handler.ipp>
#include <boost/json/detail/impl/string_impl.ipp>
#include <boost/json/detail/ryu/impl/d2s.ipp>
#include <boost/json/impl/array.ipp>
#include <boost/json/impl/kind.ipp>
#include <boost/json/impl/monotonic_resource.ipp>
#include <boost/json/impl/null_resource.ipp>
#include <boost/json/impl/object.ipp>
#include <boost/json/impl/parse.ipp>
#include <boost/json/impl/parser.ipp>
#include <boost/json/impl/pointer.ipp>
#include <boost/json/impl/serialize.ipp>
#include <boost/json/impl/serializer.ipp>
#include <boost/json/impl/static_resource.ipp>
#include <boost/json/impl/stream_parser.ipp>
#include <boost/json/impl/string.ipp>
#include <boost/json/impl/value.ipp>
#include <boost/json/impl/value_ref.ipp>
#include <boost/json/impl/value_stack.ipp>
#endif
