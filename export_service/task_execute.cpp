#include "export_service/task_execute.h"

#include <stdexcept>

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

bool TTaskItem::Execute(bool aRaiseOnError) {
  if (FFileName.empty()) return true;
  if (aRaiseOnError) throw std::runtime_error("starting actions is not available yet");
  return false;
}

}  // namespace quor
