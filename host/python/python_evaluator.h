// Evaluates the scripts the PLC's Python blocks send, in one namespace that
// lives as long as the evaluator. Made, used and destroyed on one thread.
#pragma once

#include <memory>
#include <string>

class python_evaluator {
 public:
  virtual ~python_evaluator() = default;
  // The answer: str() of the value when the script is an expression; empty
  // after statements; "<type>: <message>" when it raised.
  virtual std::string evaluate(const std::string& script) = 0;
};

// An evaluator, after running `init_file` (when not empty) into its
// namespace. Throws host_error when the file cannot be read or raises.
std::unique_ptr<python_evaluator> make_python_evaluator(const std::string& init_file);

// From any thread: makes the Python code running for us (the init file
// make_python_evaluator runs, or a script) raise soon, so that a stop need
// not wait for it to finish; nothing when none runs.
void interrupt_python();
