// The interpreter's values: the numeric, string and partition variables, the value stack of the PUSH
// and POP functions and the results of the statements that ERRORCODE reads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace scripts {

struct NumberVariable {
  std::string name;
  uint32_t value;
};
struct StringVariable {
  std::string name;
  std::string value;
};
// A partition kept by its tag, so that a new snapshot does not lose it.
struct PartitionVariable {
  std::string name;
  uint32_t tag;
};
struct StackEntry {
  uint32_t number;
  bool is_text;
  std::string text;
};

struct VariableState {
  std::vector<uint32_t> operation_results;  // newest at the back
  std::vector<NumberVariable> number_variables;
  std::vector<StringVariable> string_variables;
  std::vector<PartitionVariable> partition_variables;
  std::vector<StackEntry> value_stack;  // newest at the back

  void setNumber(const std::string& name, uint32_t value) {
    set(number_variables, name, &NumberVariable::value, value);
  }
  void setString(const std::string& name, const std::string& value) {
    set(string_variables, name, &StringVariable::value, value);
  }
  void setPartition(const std::string& name, uint32_t tag) {
    set(partition_variables, name, &PartitionVariable::tag, tag);
  }

  void clear() {
    operation_results.clear();
    number_variables.clear();
    string_variables.clear();
    partition_variables.clear();
    value_stack.clear();
  }

 private:
  // Gives the variable `name` of `list` its value, adding the variable where there is none.
  template <class Var, class Value>
  static void set(std::vector<Var>& list, const std::string& name, Value Var::*field, const Value& value) {
    for (auto& v : list)
      if (v.name == name) {
        v.*field = value;
        return;
      }
    list.push_back({name, value});
  }
};

}  // namespace scripts
