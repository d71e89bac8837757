// The common dump form and the dumps of the basic and policy records.
#include "mod_lib/ClientDebugConventions.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "mod_lib/ClientDebug.h"

using rdbgprv::Dump;

// Each byte becomes two digits, high half first: the bytes 3F A0 give "3FA0" and a NUL at index 4.
// A count of 0 writes just the NUL. With a null pointer the text is left untouched, not even
// terminated, so the caller must not print an uninitialised buffer after that.
void rDbgPrv_GenerateString(char* text, const void* bytes, uint32_t count) {
  if (!text || !bytes) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* in = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[in[i] >> 4];
    text[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
  text[2 * static_cast<size_t>(count)] = '\0';
}

// Higher levels pass more easily. With a module level of 1, level 1 gives 2 >= 2 and is admitted,
// while level 0 gives 1 >= 2 and is refused. A module level of 0xFFFFFFFF wraps to 0 and so admits
// every level.
bool rDbgPrv_WillDump(const LogContextType* context, uint32_t level) {
  if (!context || context->ValidContext != OSCLT_LOG_CONTEXT_VALID) return false;
  // Must stay ahead of the array access below, since LogModule is the index into LogLevel.
  if (context->LogModule >= OSCLT_SESSION_LOG_LEVEL_ENTRIES) return false;
  return level + 1u >= context->SessionLogLevel.LogLevel[context->LogModule] + 1u;
}

namespace rdbgprv {

// The return value is the permission to dereference: it is true only for a record that is present
// at an admitted level. The entry line comes before the null check, so a null record still leaves
// a trace of who called.
bool Dump::begin(const void* record, const char* nullLine, uint32_t sourceLine) const {
  const bool willWrite = admitted();
  if (willWrite) {
    // A null callerFunction is replaced by an empty text because passing null to %s is undefined.
    osCltTbl_Log(context, level, kDumpSourceFile, name, sourceLine, "%s invoked from %s Ln %d", name,
                 callerFunction ? callerFunction : "", static_cast<int>(callerLine));
  }
  if (record) return willWrite;
  // Tested against the debug level, not the dump's own level, so the NULL line can appear without
  // an entry line, or be missing after one. A dump that passes nullptr as nullLine has no such
  // line.
  if (nullLine && rDbgPrv_WillDump(context, OSCLT_LOG_LEVEL_DEBUG)) {
    osCltTbl_Log(context, OSCLT_LOG_LEVEL_DEBUG, kDumpSourceFile, name, sourceLine, "%s", nullLine);
  }
  return false;
}

// Repeats the level test, so a line is refused even when begin was not consulted. The arguments
// are evaluated by the caller before this test, which is why the dumps return early on a false
// begin instead of relying on it.
void Dump::line(uint32_t sourceLine, const char* format, ...) const {
  if (!admitted()) return;
  va_list arguments;
  va_start(arguments, format);
  // The list is handed on as a va_list, so formatting happens in the log function; it must be used
  // before va_end and not again after it.
  osCltTbl_LogVA(context, level, kDumpSourceFile, name, sourceLine, format, arguments);
  va_end(arguments);
}

// Tests lineLevel in place of the dump's level, so such a line may be written while the dump's
// field lines are refused, and the other way round.
void Dump::lineAt(uint32_t lineLevel, uint32_t sourceLine, const char* format, ...) const {
  if (!rDbgPrv_WillDump(context, lineLevel)) return;
  va_list arguments;
  va_start(arguments, format);
  osCltTbl_LogVA(context, lineLevel, kDumpSourceFile, name, sourceLine, format, arguments);
  va_end(arguments);
}

}  // namespace rdbgprv

namespace {

// Every password and password hash prints as this; its size line stays.
constexpr const char* kRedacted = "<redacted>";

// The mode is the position in the table, so the order of the texts is fixed by the mode values.
// Mode 3 gives the last text; 4 and above give "Unknown" instead of reading past the end.
const char* writeBandwidthModeText(uint32_t mode) {
  static constexpr const char* kTexts[] = {"High Only", "Low Only", "Both default to Hign", "Both default to Low"};
  return mode < std::size(kTexts) ? kTexts[mode] : "Unknown";
}

// Works as the bandwidth lookup does: mode 1 gives "Variable Block Dedupe", and 3 or more gives
// "Unknown".
const char* dedupeModeText(uint32_t mode) {
  static constexpr const char* kTexts[] = {"None", "Variable Block Dedupe", "Fixed Block Dedupe"};
  return mode < std::size(kTexts) ? kTexts[mode] : "Unknown";
}

}  // namespace

// The date arrives by value, so its address is never null and no NULL line is needed. Fields print
// as day, month, year without padding: 5 March 2020 at 07:04:09 appears as 5/3/2020 7:4:9.
void rDbgPrv_LogDateTypeRecord(RDBGPRV_DUMP_ARGS, DateType date) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(&date, nullptr, __LINE__)) return;
  RDBGPRV_LINE(dump, " %d/%d/%d %d:%d:%d ", date.Day, date.Month, date.Year, date.Hours, date.Minutes, date.Seconds);
}

// The text stops at its first NUL or at the end of the field, whichever comes first, and
// StringSize plays no part in that. RDBGPRV_FIELD needs a real array member, because sizeof a
// pointer would give the pointer's size as the precision.
void rDbgPrv_LogKeyType(RDBGPRV_DUMP_ARGS, const KeyType* pKey) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pKey, "pKey is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "pKey.String = %.*s, pKey.StringSize = %u", RDBGPRV_FIELD(pKey->String), pKey->StringSize);
}

// Prints the location as a pointer and never follows it, so a null or stale location does no harm
// here and the buffer's content stays out of the log.
void rDbgPrv_LogBufferType(RDBGPRV_DUMP_ARGS, const BufferType* pBuffer) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pBuffer, "pBuffer is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "pBuffer.BufferSize = %u, pBuffer.pBufferLocation = %p", pBuffer->BufferSize,
               pBuffer->pBufferLocation);
}

void rDbgPrv_LogTagListType(RDBGPRV_DUMP_ARGS, const TagListType* pTagList) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTagList, "pTagList is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "pTagList.String = %.*s, pTagList.StringSize = %u", RDBGPRV_FIELD(pTagList->String),
               pTagList->StringSize);
}

void rDbgPrv_LogStringType(RDBGPRV_DUMP_ARGS, const StringType* pString) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pString, "pString is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "pString.String = %.*s, pString.StringSize = %u", RDBGPRV_FIELD(pString->String),
               pString->StringSize);
}

void rDbgPrv_LogPathnameType(RDBGPRV_DUMP_ARGS, const PathnameType* pPathname) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pPathname, "pPathname is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "Pathname.String = %.*s, pPathname.StringSize = %u", RDBGPRV_FIELD(pPathname->String),
               pPathname->StringSize);
}

// Two contexts are in play: context decides whether and where the lines are written, while
// pLogContextToLog is only data to print. They may be the same object.
void rDbgPrv_LogLogContextType(RDBGPRV_DUMP_ARGS, const LogContextType* pLogContextToLog) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pLogContextToLog, "pLogContextToLog is passed as NULL in function.", __LINE__)) return;
  const LogContextType& shown = *pLogContextToLog;
  // The format below reads positions 0 to 14 and ties each to a label by order alone, so LogLevel
  // needs at least 15 entries and a reordering there must be repeated in the format.
  const uint32_t* levels = shown.SessionLogLevel.LogLevel;
  // Starts empty so that a rotation count of 0 adds nothing: the line then ends straight after the
  // file size. A count of 5 adds ", Max log rotations : 5" before the full stop.
  char rotations[8] = "";
  if (shown.MaxLogRotations != 0) std::snprintf(rotations, sizeof rotations, "%u", shown.MaxLogRotations);
  RDBGPRV_LINE(dump,
               "Log Session ID : %.*s, Log File : %.*s, Level : Cmd %d Data %d Pln %d Chk %d Stat %d Bid %d TmC %d "
               "TmD %d TxC %d TxD %d, CMapC %d, LoFC %d, WIP %d, SP %d, CBT %d, Max log file size : %lu%s%s.",
               RDBGPRV_FIELD(shown.SessionLogId), RDBGPRV_FIELD(shown.LogFile), levels[0], levels[1], levels[2],
               levels[3], levels[4], levels[5], levels[6], levels[7], levels[8], levels[9], levels[10], levels[11],
               levels[12], levels[13], levels[14], shown.MaxLogFileSize,
               shown.MaxLogRotations != 0 ? ", Max log rotations : " : "", rotations);
}

void rDbgPrv_LogAddressType(RDBGPRV_DUMP_ARGS, const AddressType* pServerAddress) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pServerAddress, "pServerAddress is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "ServerAddress RECORD:");
  RDBGPRV_LINE(dump, "String = %.*s", RDBGPRV_FIELD(pServerAddress->String));
  RDBGPRV_LINE(dump, "StringSize = %u", pServerAddress->StringSize);
}

// Shares the "ServerAddress RECORD:" heading with the plain address dump; the "Address." prefix
// and the port line tell the two apart.
void rDbgPrv_LogAddressPortType(RDBGPRV_DUMP_ARGS, const AddressPortType* pServerAddress) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pServerAddress, "pServerAddress is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "ServerAddress RECORD:");
  RDBGPRV_LINE(dump, "Address.String = %.*s", RDBGPRV_FIELD(pServerAddress->Address.String));
  RDBGPRV_LINE(dump, "Address.StringSize = %u", pServerAddress->Address.StringSize);
  RDBGPRV_LINE(dump, "PortNumber = %u", pServerAddress->PortNumber);
}

// The password's place is taken by fixed text and its characters are never passed to the log.
// Other dumps that hold credentials call this one, so this rule has to be kept here.
void rDbgPrv_LogCredentialsType(RDBGPRV_DUMP_ARGS, const CredentialsType* pClientCredentials) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pClientCredentials, "pClientCredentials is passed as NULL in function ", __LINE__)) return;
  const CredentialsType& credentials = *pClientCredentials;
  RDBGPRV_LINE(dump, "ClientCredentials RECORD:");
  RDBGPRV_LINE(dump, "VendorString = %.*s", RDBGPRV_FIELD(credentials.VendorString.String));
  RDBGPRV_LINE(dump, "VendorStringSize = %u", credentials.VendorString.StringSize);
  RDBGPRV_LINE(dump, "ProductVersionString = %.*s", RDBGPRV_FIELD(credentials.ProductVersionString.String));
  RDBGPRV_LINE(dump, "ProductVersionStringSize = %u", credentials.ProductVersionString.StringSize);
  RDBGPRV_LINE(dump, "IdentifierString = %.*s", RDBGPRV_FIELD(credentials.IdentifierString.String));
  RDBGPRV_LINE(dump, "IdentifierStringSize = %u", credentials.IdentifierString.StringSize);
  RDBGPRV_LINE(dump, "PasswordString = %s", kRedacted);
  RDBGPRV_LINE(dump, "PasswordStringSize = %u", credentials.PasswordString.StringSize);
}

void rDbgPrv_LogCredentialsSecureModeType(RDBGPRV_DUMP_ARGS, const CredentialsSecureModeType* pCredentialsSecureMode) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pCredentialsSecureMode, "pCredentialsSecureMode is passed as NULL in function ", __LINE__)) return;
  // The plain credentials come first through their own dump, with its own entry line; the hash
  // lines then follow under this dump's name.
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), &pCredentialsSecureMode->ClientCredentials);
  RDBGPRV_LINE(dump, "PasswordSecureModeHashed.StringSize = %u",
               pCredentialsSecureMode->PasswordSecureModeHashed.StringSize);
  // Only the hash's size is taken from the record; its text is replaced like the password's.
  RDBGPRV_LINE(dump, "PasswordSecureModeHashed.String = %s", kRedacted);
}

void rDbgPrv_LogSecureSessionAncilliariesType(RDBGPRV_DUMP_ARGS,
                                              const SecureSessionAncilliariesType* pSecureSessionAncilliaries) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pSecureSessionAncilliaries, "pSecureSessionAncilliaries is passed as NULL in function ", __LINE__))
    return;
  const SecureSessionAncilliariesType& session = *pSecureSessionAncilliaries;
  // A caller's record may break the KeyLength invariant: never read past Key.
  rdbgprv::HexText<OSCLT_SECURE_SESSION_KEY_CAPACITY> key;
  rDbgPrv_GenerateString(key.text, session.Key, std::min(session.KeyLength, OSCLT_SECURE_SESSION_KEY_CAPACITY));
  RDBGPRV_LINE(dump, "KeyLength = %u", session.KeyLength);
  RDBGPRV_LINE(dump, "Key = %s", key.text);
  RDBGPRV_LINE(dump, "HashingIterations = %u", session.HashingIterations);
}

void rDbgPrv_LogWritePolicyType(RDBGPRV_DUMP_ARGS, const WritePolicyType* pWritePolicy) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pWritePolicy, "pWritePolicy is passed as NULL in function", __LINE__)) return;
  RDBGPRV_LINE(dump, " Write Policy : Bandwidth mode [%s]", writeBandwidthModeText(pWritePolicy->BandwidthMode));
}

// The block size field prints as a raw number, whereas the dedupe mode goes through the text
// table, where a value outside it shows as "Unknown" and the number itself is lost.
void rDbgPrv_LogStorageModeType(RDBGPRV_DUMP_ARGS, const StorageModeType* pObjectStorageMode) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectStorageMode, "pObjectStorageMode is passed as NULL in function", __LINE__)) return;
  RDBGPRV_LINE(dump, " Storage Mode : FixedBlockSizeUsed [%u]", pObjectStorageMode->FixedBlockSizeUsed);
  RDBGPRV_LINE(dump, " Storage Mode : dedupe mode [%s]", dedupeModeText(pObjectStorageMode->DedupeMode));
}

void rDbgPrv_LogQuotaPolicyType(RDBGPRV_DUMP_ARGS, const QuotaPolicyType* pQuotaPolicy) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pQuotaPolicy, "pQuotaPolicy is passed as NULL in function", __LINE__)) return;
  RDBGPRV_LINE(dump, "UserDataSizeLimit = %lu", pQuotaPolicy->UserDataSizeLimit);
  RDBGPRV_LINE(dump, "DedupedDataSizeOnDiskLimit = %lu", pQuotaPolicy->DedupedDataSizeOnDiskLimit);
}

void rDbgPrv_LogJobRetentionPolicyType(RDBGPRV_DUMP_ARGS, const JobRetentionPolicyType* pJobRetentionPolicy) {
  RDBGPRV_DUMP(dump);
  // The NULL line names the parameter as the write policy dump does.
  if (!dump.begin(pJobRetentionPolicy, "pWritePolicy is passed as NULL in function", __LINE__)) return;
  RDBGPRV_LINE(dump, "DataJobRetentionDays = %lu", pJobRetentionPolicy->DataJobRetentionDays);
  RDBGPRV_LINE(dump, "OriginCopyJobRetentionDays = %lu", pJobRetentionPolicy->OriginCopyJobRetentionDays);
  RDBGPRV_LINE(dump, "DestinationCopyJobRetentionDays = %lu", pJobRetentionPolicy->DestinationCopyJobRetentionDays);
}

void rDbgPrv_LogStorageEncryptionPolicyType(RDBGPRV_DUMP_ARGS,
                                            const StorageEncryptionPolicyType* pStorageEncryptionPolicy) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pStorageEncryptionPolicy, "pStorageEncryptionPolicy is passed as NULL in function", __LINE__)) return;
  RDBGPRV_LINE(dump, "StorageEncryptionPolicy:");
  // Any non-zero byte prints as "Yes", not just 1.
  RDBGPRV_LINE(dump, "IsStoreEncrypted = %s.", rdbgprv::yesNo(pStorageEncryptionPolicy->IsStoreEncrypted));
}
