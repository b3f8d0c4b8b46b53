/*
 * Holds one slot per process-wide service and fills an empty slot with its default on first use.
 * Accessors hand out references into the shared slots; setters replace a slot's content, and
 * resetting empties it so that the next use makes the default anew. One lock guards the slots, but
 * not the calls made on the services themselves. A reference obtained here must not be kept across
 * a replacement or reset, which may destroy the object behind it.
 */
#include "platform/system/Services.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tavrel {

namespace {

// Every process-wide service in one place, so that resetServices() can drop them together.
struct Registry {
  // Recursive because defaults are constructed and old services released while it is held: a
  // constructor or destructor that asks for another service on the same thread would otherwise
  // deadlock.
  std::recursive_mutex lock;
  std::shared_ptr<VariableService> variables;
  std::shared_ptr<PathService> paths;
  std::shared_ptr<PictureLoader> pictures;
  std::shared_ptr<MessageBox> messages;
  std::shared_ptr<TextStore> texts;
  ErrorReporterFactory reporterFactory;
  std::string moduleOverride;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The slot arrives by reference and is tested only under the lock, so two threads asking at once
// get the same object.
template <class Interface, class Default, class... Args>
Interface& instance(std::shared_ptr<Interface>& slot, Args&&... args) {
  std::lock_guard guard(registry().lock);
  if (!slot) slot = std::make_shared<Default>(std::forward<Args>(args)...);
  return *slot;
}

std::string defaultInstallRoot() {
  const char* env = std::getenv("TAVREL_INSTALL");
  if (env && *env) return env;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

}  // namespace

VariableService& variables() { return instance<VariableService, ProcessImage>(registry().variables); }

// A null service just empties the slot, and the next variables() call makes a ProcessImage again.
void setVariables(std::shared_ptr<VariableService> service) {
  std::lock_guard guard(registry().lock);
  registry().variables = std::move(service);
}

// Goes through variables(), so with nothing installed it creates the default and returns that
// rather than null.
ProcessImage* processImage() { return dynamic_cast<ProcessImage*>(&variables()); }

// Doesn't use instance(), whose arguments would be computed on each call: the environment and
// current folder are read only when the default is made.
PathService& pathService() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (!r.paths) r.paths = std::make_shared<InstallTree>(defaultInstallRoot());
  return *r.paths;
}

void setPathService(std::shared_ptr<PathService> service) {
  std::lock_guard guard(registry().lock);
  registry().paths = std::move(service);
}

PictureLoader& pictureLoader() { return instance<PictureLoader, FilePictureLoader>(registry().pictures); }

void setPictureLoader(std::shared_ptr<PictureLoader> loader) {
  std::lock_guard guard(registry().lock);
  registry().pictures = std::move(loader);
}

MessageBox& messageBox() { return instance<MessageBox, RecordingMessageBox>(registry().messages); }

void setMessageBox(std::shared_ptr<MessageBox> box) {
  std::lock_guard guard(registry().lock);
  registry().messages = std::move(box);
}

TextStore& textStore() { return instance<TextStore, TextStore>(registry().texts); }

std::shared_ptr<ErrorReporter> createErrorReporter() {
  ErrorReporterFactory factory;
  {
    std::lock_guard guard(registry().lock);
    // Copied so that the factory runs without the lock; a slow one doesn't hold up other threads'
    // access to the services.
    factory = registry().reporterFactory;
  }
  if (factory) return factory();
  return std::make_shared<LogReporter>(pathService().resolve("Tavrel\\Tavrel.log"));
}

void setErrorReporterFactory(ErrorReporterFactory factory) {
  std::lock_guard guard(registry().lock);
  registry().reporterFactory = std::move(factory);
}

std::string moduleFileName(const void* address) {
  {
    std::lock_guard guard(registry().lock);
    if (!registry().moduleOverride.empty()) return registry().moduleOverride;
  }
  Dl_info info{};
  // dladdr returns 0 when no loaded module contains the address; the answer is then an empty name.
  if (dladdr(address, &info) == 0 || !info.dli_fname) return "";
  return info.dli_fname;
}

void setModuleFileNameOverride(std::string name) {
  std::lock_guard guard(registry().lock);
  registry().moduleOverride = std::move(name);
}

void resetServices() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.variables.reset();
  r.paths.reset();
  r.pictures.reset();
  r.messages.reset();
  r.texts.reset();
  r.reporterFactory = nullptr;
}

}  // namespace tavrel
