// One connection as an XML document (the connection file, extension "dvci").
//
// The document is UTF-8 without byte-order mark, namespaces qdvs/qdvo/qdvd on the root, and a
// signature attribute whose fixed GUID marks the document kind. Every text reads back as it was
// written: a carriage return is written as "&#13;" (a raw one would be read as a line feed). Credentials appear only in
// their enciphered form. Resting-period times are date-time numbers written with "," as the
// decimal separator (the format of the installations that exchange these files) whatever the
// locale; the reader takes "," or "." and an exponent.
//
// Reading is all or nothing: the document is applied to a copy of the connection, and only
// when every value converted are the differing values set on the connection itself, through
// its setters (so their change flags are set as an edit would set them). Elements that are
// missing or empty keep the connection's values; an empty "qdvs:rest_periods" clears the
// periods; the "qdvd:connection_key" element is never read (the key follows from the GUID).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "export_service/resting_time.h"

namespace quor {

class IConnectionItem;

inline constexpr char kConnectionXMLSignature[] = "{28961567-0225-4A1F-AB96-8A1088D9F596}";

// A connection file is a few kilobytes (some hundred bytes per resting period): a larger file is
// no connection file and is refused before it is read.
inline constexpr std::size_t kMaxConnectionFileSize = 4 * 1024 * 1024;

class TCustomConnectionXMLReaderWriter {
 public:
  explicit TCustomConnectionXMLReaderWriter(const IConnectionItem& aConnection) : FConnection(aConnection) {}

 protected:
  const IConnectionItem& FConnection;
};

class TConnectionXMLWriter : public TCustomConnectionXMLReaderWriter {
 public:
  using TCustomConnectionXMLReaderWriter::TCustomConnectionXMLReaderWriter;
  // Writes the document at the stream's position.
  void SaveToStream(std::ostream& aStream) const;
  std::string GetXML() const;
  // Creates the file 0600, replacing an existing one whole (atomic_file.h, synced); raises
  // std::system_error on failure, its text German and naming the file.
  void SaveToFile(const std::string& aFileName) const;
};

class TConnectionXMLReader : public TCustomConnectionXMLReaderWriter {
 public:
  explicit TConnectionXMLReader(IConnectionItem& aConnection)
      : TCustomConnectionXMLReaderWriter(aConnection), FTarget(aConnection) {}
  // Reads the whole stream from its start; its position is restored afterwards.
  void LoadFromStream(std::istream& aStream);
  void SetXML(std::string_view aValue);
  // Reads a regular file only, and never waits: anything else (a FIFO, a device, a folder)
  // raises EQuorDorvaneException naming the file and its kind, unread, as does a file of more
  // than kMaxConnectionFileSize bytes. Raises std::system_error when the file cannot be opened
  // or read; these texts are German and name the file.
  void LoadFromFile(const std::string& aFileName);

 private:
  IConnectionItem& FTarget;
};

// A date-time number as the file holds it: shortest general form with up to 15 significant
// digits, "," as decimal separator ("0,9375", "1,15740740740741E-5").
std::string DateTimeNumberToText(TDateTime aValue);
// Accepts "," or "." as separator and an exponent; raises EConvertError otherwise.
TDateTime TextToDateTimeNumber(std::string_view aText);

}  // namespace quor
