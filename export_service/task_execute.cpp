#include "export_service/task_execute.h"

#include "platform/os_error.h"
#include "platform/process.h"

#include <system_error>
#include <filesystem>

namespace quor {

template <typename V>
void TTaskItem::StoreValue(V& field, const V& value) {
  if (field == value) return;
  field = value;
  if (FLoadingCnt == 0) Changed();
}

void TTaskItem::SetFileName(const std::string& value) { StoreValue(FFileName, value); }
void TTaskItem::SetArguments(const std::string& value) { StoreValue(FArguments, value); }
void TTaskItem::SetDirectory(const std::string& value) { StoreValue(FDirectory, value); }
void TTaskItem::SetVerb(const std::string& value) { StoreValue(FVerb, value); }
void TTaskItem::SetEventID(std::int32_t value) { StoreValue(FEventID, value); }
void TTaskItem::SetEventCategory(std::int32_t value) { StoreValue(FEventCategory, value); }

void TTaskItem::Assign(const ITaskItem& source) {
  SetFileName(source.GetFileName());
  SetArguments(source.GetArguments());
  SetDirectory(source.GetDirectory());
  SetVerb(source.GetVerb());
}

void TTaskItem::BeginUpdate() { ++FLoadingCnt; }

void TTaskItem::EndUpdate() {
  if (FLoadingCnt > 0) --FLoadingCnt;
}

namespace {

// The shell resolves a bare program name in the working folder first, then in the search path.
bool FoundInFolder(const std::string& program, const std::string& folder) {
  if (folder.empty() || program.find('/') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(folder) / program, ec);
}

}  // namespace

bool TTaskItem::Execute(bool aRaiseOnError) {
  if (FFileName.empty()) return true;
  plat::SpawnOptions options;
  const bool inFolder = FoundInFolder(FFileName, FDirectory);
  options.argv.push_back(inFolder ? "./" + FFileName : FFileName);
  for (auto& argument : plat::SplitArguments(FArguments)) options.argv.push_back(std::move(argument));
  options.search_path = !inFolder;
  options.working_directory = FDirectory;
  // FVerb has no meaning here: a program is started, never a document handed to another one.
  try {
    auto child = plat::StartProcess(options);
    child.Wait();  // the exit code is not examined
    return true;
  } catch (const plat::EProcessStartError& e) {
    if (!aRaiseOnError) return false;
    plat::EOSError::RaiseOSError(static_cast<std::uint32_t>(e.Code()), e.what());
  }
}

}  // namespace quor
