/*
 * Calls members of automation objects by name and creates such objects from class names. The call
 * helpers differ only in the invoke kind and the checks on the result; they meet in invokeByName,
 * which reports to the recorder, has the object turn the name into a member id and invokes that
 * id. The recorder and the class table are shared by the whole process.
 */
#include "automation/dispatch.h"

#include <cctype>
#include <map>
#include <mutex>

#include "automation/excel/application.h"

namespace automation {

namespace {

// An empty function means that recording is off.
CallRecorder& recorder() {
  static CallRecorder instance;
  return instance;
}

// Ignores case, so "excel.application" finds "Excel.Application". Names differing only in case are
// one key.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) <
             std::tolower(static_cast<unsigned char>(y));
    });
  }
};

struct ClassRegistry {
  std::mutex mutex;
  std::map<std::string, ClassFactory, NameLess> factories;
  // Filling the table here means the built-in class is present before the first lookup or
  // registration.
  ClassRegistry() {
    factories["Excel.Application"] = [] { return excel::createApplication(); };
  }
};

ClassRegistry& classes() {
  static ClassRegistry registry;
  return registry;
}

void record(const DispatchPtr& object, std::string_view name, InvokeKind kind,
            const std::vector<Variant>& args) {
  const CallRecorder& sink = recorder();
  // Leaves before the arguments are described, so calls cost little extra while nobody records.
  if (!sink) return;
  RecordedCall call{std::string(object->typeName()), std::string(name), kind, {}};
  for (const Variant& arg : args) call.arguments.push_back({arg.kind(), arg.describe()});
  sink(call);
}

}  // namespace

std::string_view invokeKindName(InvokeKind kind) {
  switch (kind) {
    case InvokeKind::method:
      return "method";
    case InvokeKind::propertyGet:
      return "propertyGet";
    case InvokeKind::methodOrPropertyGet:
      return "methodOrPropertyGet";
    case InvokeKind::propertyPut:
      return "propertyPut";
  }
  return "?";
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

Variant invokeByName(const DispatchPtr& object, std::string_view name, InvokeKind kind,
                     const std::vector<Variant>& args) {
  // Must come before record, which reads the object's type name.
  if (!object) throw AutomationError::fromCode(failure::unspecified);
  // Recorded before the name is looked up, so a call that then fails has been reported too.
  record(object, name, kind, args);
  const MemberId member = object->findMember(name);
  return object->invoke(member, kind, args, 0);
}

Variant callMethod(const DispatchPtr& object, std::string_view name,
                   const std::vector<Variant>& args) {
  return invokeByName(object, name, InvokeKind::method, args);
}

Variant getProperty(const DispatchPtr& object, std::string_view name,
                    const std::vector<Variant>& args) {
  return invokeByName(object, name, InvokeKind::propertyGet, args);
}

void setProperty(const DispatchPtr& object, std::string_view name, const Variant& value) {
  invokeByName(object, name, InvokeKind::propertyPut, {value});
}

// The caller need not know whether the name is a method or a property. A result that is no object,
// or a null one, throws, so the returned pointer is not null.
DispatchPtr getObject(const DispatchPtr& object, std::string_view name) {
  Variant result = invokeByName(object, name, InvokeKind::methodOrPropertyGet, {});
  if (!result.isObject() || !result.asObject())
    throw AutomationError::fromCode(failure::typeMismatch);
  return result.asObject();
}

// Returns the former sink so that the caller can put it back afterwards.
CallRecorder setCallRecorder(CallRecorder sink) {
  CallRecorder previous = std::move(recorder());
  recorder() = std::move(sink);
  return previous;
}

// A name already present gets the new factory, which also allows replacing the built-in class.
void registerClass(std::string_view className, ClassFactory factory) {
  ClassRegistry& registry = classes();
  std::lock_guard lock(registry.mutex);
  registry.factories[std::string(className)] = std::move(factory);
}

DispatchPtr createObject(std::string_view className) {
  ClassFactory factory;
  {
    ClassRegistry& registry = classes();
    std::lock_guard lock(registry.mutex);
    auto it = registry.factories.find(std::string(className));
    if (it == registry.factories.end()) throw AutomationError::fromCode(failure::classString);
    // The factory is copied and run after the lock is released, so it may itself register classes
    // or create objects; the mutex is not recursive and would deadlock.
    factory = it->second;
  }
  return factory();
}

}  // namespace automation
