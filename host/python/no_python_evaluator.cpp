// Builds without an embedded Python answer every request with an error text.
#include "python_evaluator.h"

#include "host_error.h"

namespace {

class no_python_evaluator : public python_evaluator {
 public:
  std::string evaluate(const std::string&) override { return "RuntimeError: this host has no Python"; }
};

}  // namespace

void interrupt_python() {}

std::unique_ptr<python_evaluator> make_python_evaluator(const std::string& init_file) {
  if (!init_file.empty()) throw host_error("--python-init: this host has no Python");
  return std::make_unique<no_python_evaluator>();
}
