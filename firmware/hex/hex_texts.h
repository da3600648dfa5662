#pragma once
// What the HEX loaders say to the user, character for character.

namespace tavrin::hex::text {

inline constexpr char kCaption[] = "Message: Loading Hex Code";
inline constexpr char kFileTypeError[] = "Selected File Type Error !!";
inline constexpr char kFileOpenFailed[] = "File Open Failed !!! \n\nPLZ Confirm File Path.";
inline constexpr char kDataCharacterError[] = "Data Character Error !!";
inline constexpr char kStartCharacterError[] = "Start Character Error !!";
inline constexpr char kLineLengthError[] = "Line Length Error !!";
inline constexpr char kAddressRecoverError[] = "Address Re-cover Error !!";
inline constexpr char kLineChecksumError[] = "Line Check-Sum Error !!";
// A file that ends without its end-of-file record (a download cut short), and one that holds no
// data byte inside the image (empty, blank, only the end-of-file record, or data only at 0x20000
// and above): nothing of either may be programmed.
inline constexpr char kEndOfFileMissing[] = "End-of-File Record Missing !!\n\nThe file may be cut short.";
inline constexpr char kNoData[] = "No Data In Hex File !!";

inline constexpr char kMemoCheckFileType[] = "   Check File Type       ";
inline constexpr char kMemoCheckHexFormat[] = "   Check HEX Format      ";
inline constexpr char kMemoProcessHexCode[] = "   Process Hex Code      ";
inline constexpr char kMemoOk[] = "==>> OK";
inline constexpr char kMemoNg[] = "==>> NG";

// FirmLift's reader.
inline constexpr char kInvalidHexLog[] = "Invalid Hex file:\r\n%s";
inline constexpr char kInvalidHexConsole[] = "Invalid Hex file: %s";
inline constexpr char kInvalidHexLogShort[] = "Invalid Hex file";
inline constexpr char kReadFailed[] = "Read Hex file failed";
inline constexpr char kEndOfFileMissingLog[] = "The file ends without its end-of-file record (cut short?)";
inline constexpr char kOverlapLog[] = "Records overlap at address 0x%05X";
inline constexpr char kAllocFailed[] = "Allocate memory failed";
inline constexpr char kChecksumFailed[] =
    "Checksum failed\nAt address 0x%X, the checksum should be 0x%X (Old: 0x%X)";

}  // namespace tavrin::hex::text
