/*
 * Renders errors as text: an errno value becomes the OS's own message followed by its number, and
 * each error kind gets the prefix that str() of the raised exception shows, as listed beside
 * ErrorKind.
 */
#include "runtime/error.h"

#include <cstring>

namespace brivane {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // For errno 2 this gives "No such file or directory (os error 2)"; the copy into std::string is
  // taken before buf goes out of scope.
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

ModuleError ModuleError::io_errno(int errnum) { return io(os_error_text(errnum)); }

std::string ModuleError::text() const {
  switch (kind_) {
    case ErrorKind::InvalidArgument:
    case ErrorKind::InvalidCache:
    case ErrorKind::PythonInterrupt:
    case ErrorKind::PythonExit:
    case ErrorKind::InternalFault:
    case ErrorKind::OutOfMemory:
      return payload_;
    case ErrorKind::Io:
      return "I/O error: " + payload_;
    case ErrorKind::Json:
      return "JSON error: " + payload_;
    case ErrorKind::Arrow:
      return "Arrow error: " + payload_;
    case ErrorKind::PythonError:
      return "Python error: " + payload_;
    case ErrorKind::WorkerFailed:
      return "runtime worker failed";
  }
  // Reached only if kind_ holds a value outside the enumerators; the payload is then shown as it
  // stands.
  return payload_;
}

}  // namespace brivane
