// Late binding: objects whose members are found by name at each call and invoked with a list
// of Variant arguments.
//
//   auto excel = createObject("Excel.Application");
//   setProperty(excel, "visible", Variant::boolean(false));
//   auto books = getObject(excel, "Workbooks");          // method and property get at once
//   callMethod(books, "OpenText", {"c:\\temp\\tmp.txt", 2, 1, ...});
//   auto cell = getProperty(excel, "Range", {"A2", "A2"}).asObject();
//
// Every call made through these helpers resolves the member on the object first (names compare
// without regard to case), then invokes it with the neutral locale 0. A recorder installed with
// setCallRecorder sees each call before it runs, failed calls included.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "automation/automation_error.h"
#include "automation/variant.h"

namespace automation {

using MemberId = int;

// Bit flags as the old platform had them; methodOrPropertyGet is both at once.
enum class InvokeKind : unsigned {
  method = 1,
  propertyGet = 2,
  methodOrPropertyGet = 3,
  propertyPut = 4,
};
std::string_view invokeKindName(InvokeKind kind);

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  // The kind of object for traces ("Application", "Workbooks", "Range", ...).
  virtual std::string_view typeName() const = 0;
  // Throws AutomationError::unknownMember(name) when the object has no member of that name.
  virtual MemberId findMember(std::string_view name) = 0;
  // Runs the member; throws AutomationError on any failure. A property put receives its value as
  // the last (only) argument.
  virtual Variant invoke(MemberId member, InvokeKind kind, const std::vector<Variant>& args,
                         unsigned localeId) = 0;
};

using DispatchPtr = std::shared_ptr<Dispatch>;

// Resolves `name` on `object` and invokes it; the one entry every helper goes through.
Variant invokeByName(const DispatchPtr& object, std::string_view name, InvokeKind kind,
                     const std::vector<Variant>& args);
Variant callMethod(const DispatchPtr& object, std::string_view name,
                   const std::vector<Variant>& args = {});
Variant getProperty(const DispatchPtr& object, std::string_view name,
                    const std::vector<Variant>& args = {});
void setProperty(const DispatchPtr& object, std::string_view name, const Variant& value);
// Reads an object-valued member without arguments (method and property get at once); throws
// AutomationError (type mismatch) when the member yields no object.
DispatchPtr getObject(const DispatchPtr& object, std::string_view name);

// ---- Call trace -------------------------------------------------------------------------------

struct RecordedArgument {
  VariantKind kind;
  std::string value;  // Variant::describe()
  bool operator==(const RecordedArgument&) const = default;
};

struct RecordedCall {
  std::string objectType;  // Dispatch::typeName() of the object called on
  std::string member;      // the name as the caller spelled it
  InvokeKind kind;
  std::vector<RecordedArgument> arguments;
  bool operator==(const RecordedCall&) const = default;
};

using CallRecorder = std::function<void(const RecordedCall&)>;
// Installs a recorder (an empty function removes it); returns the previous one.
CallRecorder setCallRecorder(CallRecorder recorder);

// ---- Creatable classes ------------------------------------------------------------------------

using ClassFactory = std::function<DispatchPtr()>;
// Registers (or replaces) a class under its name; names compare without regard to case.
void registerClass(std::string_view className, ClassFactory factory);
// Creates an object of a registered class. An unknown name throws
// AutomationError::fromCode(failure::classString), "Invalid class string"; a failing factory's
// error passes through.
DispatchPtr createObject(std::string_view className);

// ASCII case-insensitive comparison of member and class names.
bool sameName(std::string_view a, std::string_view b);

}  // namespace automation
