// A failure that reaches the user: the error box shows message(), the start-up report
// also names class_name(). Messages are byte strings, shown as they are.
#pragma once

#include <stdexcept>
#include <string>

namespace corvent {

class Failure : public std::runtime_error {
 public:
  Failure(std::string class_name, const std::string& message)
      : std::runtime_error(message), class_name_(std::move(class_name)) {}

  const std::string& class_name() const noexcept { return class_name_; }

 private:
  std::string class_name_;
};

}  // namespace corvent
