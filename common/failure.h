// A failure that reaches the user: the error box shows message(), the start-up report
// also names class_name(). Messages are byte strings, shown as they are. When a system call
// caused it, error_number() keeps its errno, so callers can tell causes apart without
// reading the text.
#pragma once

#include <stdexcept>
#include <string>

namespace corvent {

class Failure : public std::runtime_error {
 public:
  Failure(std::string class_name, const std::string& message, int error_number = 0)
      : std::runtime_error(message),
        class_name_(std::move(class_name)),
        error_number_(error_number) {}

  const std::string& class_name() const noexcept { return class_name_; }
  // The errno behind the failure, or 0 when no system call failed.
  int error_number() const noexcept { return error_number_; }

 private:
  std::string class_name_;
  int error_number_;
};

}  // namespace corvent
