#pragma once

// Options of the form --name or --name=value, the machinery behind the program's own option
// set and the one handed to the desktop application.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Wickstart {

// One option: its name and how its value is read from and written back to an argument.
class ArgumentFormatterBase {
 public:
  explicit ArgumentFormatterBase(std::string name) : name_(std::move(name)) {}
  virtual ~ArgumentFormatterBase() = default;

  // Reads the value text (behind "="; empty when there was none). False leaves the value as it was.
  virtual bool Parse(const std::string& value) = 0;
  // Appends the argument that reproduces the value; appends nothing when there is nothing to say.
  virtual void Format(std::string& out) const = 0;

  const std::string& name() const { return name_; }

 protected:
  // Values may come quoted: the quotes are removed from both ends.
  static std::string TrimQuotes(const std::string& value);

 private:
  std::string name_;
};

// An option over a value stored elsewhere (in the option set that owns the formatter).
template <typename T>
class ArgumentFormatter final : public ArgumentFormatterBase {
 public:
  ArgumentFormatter(std::string name, T* storage) : ArgumentFormatterBase(std::move(name)), storage_(storage) {}
  bool Parse(const std::string& value) override;
  void Format(std::string& out) const override;

 private:
  T* storage_;
};

template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& value);
template <>
void ArgumentFormatter<std::string>::Format(std::string& out) const;
template <>
bool ArgumentFormatter<int32_t>::Parse(const std::string& value);
template <>
void ArgumentFormatter<int32_t>::Format(std::string& out) const;
template <>
bool ArgumentFormatter<bool>::Parse(const std::string& value);
template <>
void ArgumentFormatter<bool>::Format(std::string& out) const;

// Base of every option set: the registered options, those given, and the arguments that named
// no option (kept in order so that they can be passed on).
class CommandLine {
 public:
  using FormatterMap = std::map<std::string, std::shared_ptr<ArgumentFormatterBase>>;

  CommandLine() = default;
  virtual ~CommandLine() = default;
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  const FormatterMap& registered() const { return registered_; }
  const FormatterMap& given() const { return given_; }
  const std::vector<std::string>& extra_arguments() const { return extra_; }

  bool IsGiven(const std::string& name) const { return given_.count(name) != 0; }

  // Sets a registered option from a value text as the command line would, and records it as
  // given. False (nothing changed) for an unknown option or a value the option refuses.
  bool SetOption(const std::string& name, const std::string& value);

 protected:
  template <typename T>
  void Register(const std::string& name, T* storage) {
    registered_[name] = std::make_shared<ArgumentFormatter<T>>(name, storage);
  }
  // For copies: takes over the record of given options (re-bound to this set's own formatters,
  // which the derived class registered first) and the extra arguments.
  void CopyRecordFrom(const CommandLine& other);

 private:
  friend void ParseCommandLine(CommandLine& options, const std::vector<std::string>& arguments);

  FormatterMap registered_;
  FormatterMap given_;
  std::vector<std::string> extra_;
};

// Removes the process-wide trim set (space, form feed, line feed, carriage return, tab,
// vertical tab, double quote) from both ends.
void TrimArgument(std::string& text);

// Turns the process's arguments (the program path first, then the arguments) into argument
// texts: normalised, and a single joined "--elevated --..." argument split again at every "--".
void SplitCommandLineArguments(const std::vector<std::string>& process_arguments, std::vector<std::string>& out);
// The same over this process's own arguments.
void SplitCommandLineArguments(std::vector<std::string>& out);

// Fills the option set from argument texts.
void ParseCommandLine(CommandLine& options, const std::vector<std::string>& arguments);

// The argument list that reproduces the given options (in name order) and the extra arguments.
void SerializeCommandLine(const CommandLine& options, std::vector<std::string>& out);

// An argument list as log lines show it: "{[0]=first, [1]=second}".
std::string FormatArgumentList(const std::vector<std::string>& arguments);

}  // namespace Wickstart
