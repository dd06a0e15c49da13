// Version information of executables: the string items of a file's version record, a
// four-part version number that compares, and the non-visual component offering the ten
// standard items of the program or of a library.
//
// Reading goes through platform/version_resource.h, which checks every length and offset; a
// damaged record raises instead of yielding what lies at the places a record should have.
#pragma once

#include "foundation/interfaced_collections.h"
#include "platform/exception.h"
#include "platform/version_resource.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quor {

// The string table of one file's version record, by upper-case item name. Items accumulate:
// naming another file (or a file without a record) keeps items read before that the new
// record lacks.
class TVersionInfo {
 public:
  // Standard items by index 1..10.
  static constexpr const char* kStandardItems[10] = {
      "COMPANYNAME",      "FILEDESCRIPTION", "FILEVERSION",    "INTERNALNAME",  "LEGALCOPYRIGHT",
      "LEGALTRADEMARKS", "ORIGINALFILENAME", "PRODUCTNAME", "PRODUCTVERSION", "COMMENTS"};

  // The program's own executable.
  TVersionInfo();
  // Raises plat::EVersionResourceError when the file cannot be read or its record is damaged.
  explicit TVersionInfo(const std::filesystem::path& ALibraryName);
  // No file read yet, no items.
  struct NoFile {};
  explicit TVersionInfo(NoFile) {}

  const std::filesystem::path& GetLibraryName() const { return fLibraryName; }
  // Stores the name and reads the file (Refresh).
  void SetLibraryName(const std::filesystem::path& Value);
  void Refresh();

  // Trimmed and upper-cased name; raises EListError (kItemNotFound) when not present.
  std::string VersionInfoItemByName(const std::string& ItemName) const;
  // The standard item of index 1..10; empty when absent or out of range.
  std::string GetByIndex(int Index) const;
  // The items as an XML fragment; names and values are escaped.
  std::string GetAsXML();

  const std::map<std::string, std::string>& Items() const { return fVersionInfo_Dict; }

 private:
  void LoadStringTable();

  // Ordered by name, so the XML form is the same at every call.
  std::map<std::string, std::string> fVersionInfo_Dict;
  std::filesystem::path fLibraryName;
};

class IFileVersion {
 public:
  virtual ~IFileVersion() = default;
  virtual std::int32_t GetMajor() const = 0;
  virtual std::int32_t GetMinor() const = 0;
  virtual std::int32_t GetRelease() const = 0;
  virtual std::int32_t GetBuild() const = 0;
  // 0 when aOther is the smaller (this one is newer), 2 when it is the larger, 1 when equal.
  virtual int Compare(const IFileVersion& aOther) const = 0;
};

class TFileVersionImpl : public IFileVersion {
 public:
  // Parts split at '.', the first four read as decimal integers with the platform's leniency:
  // leading blanks and a sign, trailing non-digits ignored, an empty or non-numeric part 0.
  explicit TFileVersionImpl(std::string aFileVersion);
  std::int32_t GetMajor() const override { return FMajor; }
  std::int32_t GetMinor() const override { return FMinor; }
  std::int32_t GetRelease() const override { return FRelease; }
  std::int32_t GetBuild() const override { return FBuild; }
  int Compare(const IFileVersion& aOther) const override;
  const std::string& Text() const { return FFileVersion; }

 private:
  std::string FFileVersion;
  std::int32_t FMajor = 0;
  std::int32_t FMinor = 0;
  std::int32_t FRelease = 0;
  std::int32_t FBuild = 0;
};

std::shared_ptr<IFileVersion> CreateFileVersion(const std::string& aFileVersion);

enum class TVerInfoType { itApplicationVerInfo, itLibraryVerInfo };

class TVerInfo;

// What a label attached to a TVerInfo is told: update yourself, and forget the component when
// it goes. The visual label implements it.
class IVersionInfoLabel {
 public:
  virtual ~IVersionInfoLabel() = default;
  virtual void UpdateVersionLabel() = 0;
  virtual void VerInfoDestroyed(TVerInfo* AVerInfo) = 0;
};

// The non-visual component: the ten standard items of the program (default) or a library.
// Failures to read a newly named file are swallowed; the items read before stay.
class TVerInfo {
 public:
  TVerInfo();
  ~TVerInfo();
  TVerInfo(const TVerInfo&) = delete;
  TVerInfo& operator=(const TVerInfo&) = delete;

  const std::filesystem::path& GetLibraryName() const { return fLibraryName; }
  void SetLibraryName(const std::filesystem::path& Value);
  TVerInfoType GetVerInfoType() const { return fVerInfoTye; }
  void SetVerInfoType(TVerInfoType Value);

  std::string CompanyName() const { return fVerInfo->GetByIndex(1); }
  std::string FileDescription() const { return fVerInfo->GetByIndex(2); }
  std::string FileVersion() const { return fVerInfo->GetByIndex(3); }
  std::string InternalName() const { return fVerInfo->GetByIndex(4); }
  std::string LegalCopyright() const { return fVerInfo->GetByIndex(5); }
  std::string LegalTrademarks() const { return fVerInfo->GetByIndex(6); }
  std::string OriginalFilename() const { return fVerInfo->GetByIndex(7); }
  std::string ProductName() const { return fVerInfo->GetByIndex(8); }
  std::string ProductVersion() const { return fVerInfo->GetByIndex(9); }
  std::string Comments() const { return fVerInfo->GetByIndex(10); }
  // The standard item of index 1..10 (the order above); empty when absent or out of range.
  std::string GetByIndex(int Index) const { return fVerInfo->GetByIndex(Index); }

  // Raises EListError (kItemNotFound) for an item that is not present.
  std::string VersionInfoItemByName(const std::string& ItemName) const;

  // Labels are not owned; a label detaches itself before it goes.
  void AddLabel(IVersionInfoLabel* ALabel);
  void RemoveLabel(IVersionInfoLabel* ALabel);
  // A label that fails (a user item the record lacks) is skipped; the others still update.
  void UpdateLabels();

 private:
  void ReadSwallowingErrors(const std::filesystem::path& file);

  std::unique_ptr<TVersionInfo> fVerInfo;
  std::vector<IVersionInfoLabel*> fLabels;
  TVerInfoType fVerInfoTye = TVerInfoType::itApplicationVerInfo;
  std::filesystem::path fLibraryName;
};

}  // namespace quor
