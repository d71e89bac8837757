// The command-session transport: one command session to one server, its
// login and negotiation, its small state machine, and the command operations
// that run as one request frame and one reply frame each.
#pragma once
#include <cstdint>
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SecureSession.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_lib/Tcp.h"
#include "mod_stats/TransportStatistics.h"
#include "mod_transport/ClientPermissionsRecords.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/FilterRecords.h"
#include "mod_transport/FrameHeader.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/PolicyRecords.h"
#include "mod_transport/ServerRecords.h"
#include "mod_transport/TeamingRecords.h"

// The session's credentials as the command interface hands them to open: the
// client credentials with the password already hashed, and the clear password
// from which a secure-mode hash is made.
struct CredentialsInternalType {
  // The password in here arrives already hashed, so it cannot yield a secure-mode hash; that is
  // why the clear text travels beside it.
  CredentialsType ClientCredentials;
  // Clear text, so a log may show its size but not its characters, the rule dumpSecret keeps for
  // passwords.
  StringType ClearPassword;
};

// States of a command session.
inline constexpr int32_t OSCLTTRN_CMD_STATE_NOT_LOGGED_IN = 0;
// The short stage between login and normal use. The server-properties read of open runs here, on
// open's frame buffer, which is what ExchangeSpec::AtOpen marks.
inline constexpr int32_t OSCLTTRN_CMD_STATE_LOGGED_IN = 1;
// The largest of the three values: a session climbs from 0 through 1 to 2 while it opens.
inline constexpr int32_t OSCLTTRN_CMD_STATE_READY = 2;
// State machine events and answers.
inline constexpr uint32_t OSCLTTRN_CMD_EVENT_REPLY_HEADER = 1;
// Events and answers are separate number sets that overlap: 1 is the reply-header event and also
// the disconnect answer. Events are unsigned and answers signed, so keep the two apart in
// comparisons.
inline constexpr uint32_t OSCLTTRN_CMD_EVENT_STATUS = 2;
// Zero, but an answer of the state machine and not an ErrorNum; it says nothing about whether the
// operation succeeded.
inline constexpr int32_t OSCLTTRN_CMD_GO_ON = 0;
inline constexpr int32_t OSCLTTRN_CMD_DISCONNECT = 1;

// Frame limit of open, close, login, logout and the server-properties reads.
inline constexpr uint32_t OSCLTTRN_CMD_SESSION_FRAME_LIMIT = 20000;
// Base of every other operation's limit, added to its largest frame.
inline constexpr uint32_t OSCLTTRN_CMD_FRAME_LIMIT_BASE = 10000;
// What a reply may hold beyond L on the wire, and after decompression.
inline constexpr uint32_t OSCLTTRN_CMD_REPLY_WIRE_SLACK = 6144;
// L is the operation's frame limit. A largest frame of 90000 bytes gives L = 100000, so up to
// 106144 bytes on the wire and 110208 after decompression; the session limit of 20000 gives 26144
// and 30208. The base and this slack together add 20208, so a largest frame above 4294947087 would
// wrap in 32 bits. Such sizes have to be caught by a 64-bit check before limitFor adds them up.
inline constexpr uint32_t OSCLTTRN_CMD_REPLY_BODY_SLACK = 10208;

// A plain C string, while the property reads take the software version as a StringType, so it has
// to be converted before it can be passed to them.
inline constexpr const char* OSCLTTRN_CLIENT_SOFTWARE_VERSION = "5.2.0-202604071438-46a85c78-RHEL-x86_64";

// Everything one command session keeps between exchanges. The operations share its single frame
// buffer, state, exchange id and socket, and none of the fields is a lock, so calls on one context
// must not overlap. Open hands it out through a pointer to a pointer and close takes it back the
// same way.
struct ClientTransportCmdContextType {
  // A pointer to a log outside this record, next to the session's own LogContext held by value.
  // What it points to has to outlive the session.
  LogContextType* ParentLogContext;
  // The session's own log record. Its tag can change during the session, since binding to a team
  // member adds the member index.
  LogContextType LogContext;
  // Holds one of the OSCLTTRN_CMD_STATE_ values.
  int32_t State;
  // Wider than the one-byte type a reply header brings to checkRemoteProtocol, so a value above
  // 255 here could match no reply.
  uint16_t ProtocolType;
  // Wider than what is compared: versionOf keeps the low byte, so 0x010B and 0x0B both count as
  // version 11. During the login the reply checks work with version 0, because nothing is
  // negotiated yet.
  int32_t ProtocolVersion;
  // Advances exactly when a request went out, so a failure before sending leaves the number free
  // for the next request. It is signed here but uint32_t in Exchange and mapSessionResult, so
  // values past 2147483647 look negative in this field.
  int32_t ExchangeId;
  int32_t PayloadId;
  int32_t FrameErrorCounter;
  // Signed here but handed on as uint32_t, so -1 would arrive as 4294967295. A reply is refused by
  // checkReplyHead while the session has no frame type.
  int32_t FrameType;
  // Describes the memory FrameBuffer points to, so the two fields have to change together.
  uint32_t FrameBufferSize;
  // Normally acquired and given up by a single Exchange, which starts with none held. At open the
  // properties read borrows open's buffer, and ownsBuffer_ keeps it from releasing memory that
  // open still uses. A body starts at byte 32, behind the header: a login request has its opcode
  // there, and a login reply's fields follow its status from byte 36.
  uint8_t* FrameBuffer;
  // With compression a reply has two sizes, on the wire and unpacked, hence the two slack
  // constants. The flag alone does not settle how a given frame is sent, because frameAndSend
  // takes its own compress argument.
  bool BodyAndPayloadCompressionEnabled;
  // -1 means no link. Zero is a valid descriptor, so a context that was merely zeroed does not
  // count as unconnected; set -1 before anything can reach the disconnect.
  int32_t SocketFD;
  // The address open reports back through pConnectedServerAddress, kept apart from the requested
  // one because the two need not be equal.
  AddressPortType ConnectedAddress;
  AddressPortType ServerAddress;
  // Held by pointer, so the options must stay valid as long as the session. A zeroed record is
  // legal: read versions and thread count through minimumVersionOf, maximumVersionOf and
  // threadCountOf, which supply the defaults.
  const SessionOptionsType* SessionOptions;
  // The copy behind the cached getter, which can therefore answer without a request.
  ServerCapabilitiesType ServerCapabilities;
  TransportStatisticsType TransportStatistics;
  InterfaceContext** InterfaceHandle;
  // The login reply carries this record from version 11 on. On a session negotiated at 10 or below
  // nothing in that reply fills it, so test the version before relying on its contents.
  SecureSessionAncilliariesType SecureSessionAncilliaries;
  CredentialsSecureModeType CredentialsSecureMode;
  bool IsSecureModeSession;
};

// Session lifecycle and getters.
ErrorNum osCltTrnCmd_OpenCommandSession(LogContextType* pLogContext, const AddressPortType* pServerAddress,
                                        const CredentialsInternalType* pClientCredentialsInternal,
                                        const SessionOptionsType* pSessionOptions,
                                        ClientTransportCmdContextType** ppTransportCmdContext,
                                        AddressPortType* pConnectedServerAddress);
// Takes the address of the caller's pointer so that the pointer can be reset. Other copies of it
// are not reset and must not be used afterwards.
ErrorNum osCltTrnCmd_CloseCommandSession(ClientTransportCmdContextType** ppTransportCmdContext);
// The descriptor still belongs to the session: a caller may wait on it but must not close it. It
// reads -1 once the link is closed. A null output gives -1000, as in the other getters.
ErrorNum osCltTrnCmd_GetFD(ClientTransportCmdContextType* context, int32_t* pSocketFD);
// Hands out the full 32-bit field, whereas the transport's own version checks use its low byte.
ErrorNum osCltTrnCmd_GetProtocolVersion(ClientTransportCmdContextType* context, int32_t* pProtocolVersion);
// Runs no exchange, so it shows what the session last stored and not what the server would answer
// now.
ErrorNum osCltTrnCmd_GetCachedServerCapabilities(ClientTransportCmdContextType* context,
                                                 ServerCapabilitiesType* pServerCapabilities);
// The caller receives a copy, so traffic after the call does not change the numbers it holds.
ErrorNum osCltTrnCmd_GetTransportStatistics(ClientTransportCmdContextType* context,
                                            TransportStatisticsType* pTransportStatistics);

// Server properties.
ErrorNum osCltTrnCmd_GetServerProperties(ClientTransportCmdContextType* context,
                                         const CredentialsSecureModeType* pCredentialsSecureMode,
                                         const StringType* pSoftwareVersion, uint64_t ConnectionBitMask,
                                         ServerPropertiesType* pServerProperties);
// Both policies and both limits travel in the same request, so they are accepted or refused in one
// reply.
ErrorNum osCltTrnCmd_SetServerProperties(ClientTransportCmdContextType* context,
                                         const CredentialsSecureModeType* pCredentialsSecureMode,
                                         const BlackoutPolicyType* pBlackoutPolicy,
                                         const ThrottlePolicyType* pThrottlePolicy, uint64_t originCopySessionsLimit,
                                         uint64_t dataSessionsLimit);

// Objects.
ErrorNum osCltTrnCmd_ListObjects(ClientTransportCmdContextType* context,
                                 const CredentialsSecureModeType* pCredentialsSecureMode, const KeyType* pObjectStoreKey,
                                 const ObjectListFilterType* pObjectListFilter, bool includeMeta, bool increasingOrder,
                                 uint32_t objectArraySize, ObjectType* pObjectArray, BufferType* pMetaBuffer,
                                 ListHandleType* pListHandle, bool* pPartialData, uint32_t* pNumObjectsReturned);
// Gives a single 64-bit total, with no list handle or partial flag to follow up. The total can
// exceed what the 32-bit count of one ListObjects page can express.
ErrorNum osCltTrnCmd_ListObjectsCount(ClientTransportCmdContextType* context,
                                      const CredentialsSecureModeType* pCredentialsSecureMode,
                                      const KeyType* pObjectStoreKey, const ObjectListFilterType* pObjectListFilter,
                                      uint64_t* pNumObjects);
// pObjectTeaming is not const, unlike the other records: the call may write to it, so do not pass
// one that other code still needs unchanged.
ErrorNum osCltTrnCmd_CreateObject(ClientTransportCmdContextType* context,
                                  const CredentialsSecureModeType* pCredentialsSecureMode,
                                  const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                  const StorageModeType* pObjectStorageMode, const TagListType* pObjectTagList,
                                  const BufferType* pObjectMeta, ObjectTeamingType* pObjectTeaming,
                                  uint8_t teamMemberChange, uint64_t teamedObjectExpansionSize);
// Takes tags and metadata but neither a storage mode nor an expansion size; those can be given
// only when the object is created.
ErrorNum osCltTrnCmd_ModifyObjectMeta(ClientTransportCmdContextType* context,
                                      const CredentialsSecureModeType* pCredentialsSecureMode,
                                      const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                      const TagListType* pObjectTagList, const BufferType* pObjectMeta,
                                      ObjectTeamingType* pObjectTeaming, uint8_t teamMemberChange);
// Deletion too may write to pObjectTeaming, so it needs a record of its own here as well.
ErrorNum osCltTrnCmd_DeleteObject(ClientTransportCmdContextType* context,
                                  const CredentialsSecureModeType* pCredentialsSecureMode,
                                  const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                  ObjectTeamingType* pObjectTeaming, uint8_t teamMemberChange);

// Object stores.
ErrorNum osCltTrnCmd_ListObjectStores(ClientTransportCmdContextType* context,
                                      const CredentialsSecureModeType* pCredentialsSecureMode,
                                      const ObjectStoreListFilterType* pObjectStoreListFilter,
                                      uint32_t objectStoreArraySize, ObjectStoreType* pObjectStoreArray,
                                      ObjectStoreProperties* pObjectStorePropertiesArray, ListHandleType* pListHandle,
                                      bool* pPartialData, uint32_t* pNumObjectStoresReturned);
// The encryption policy and the dedupe store name appear here and not in ModifyObjectStore, so
// they have to be right at creation. The secure-erase overwrite count is the reverse case: it can
// be given only when modifying.
ErrorNum osCltTrnCmd_CreateObjectStore(ClientTransportCmdContextType* context,
                                       const CredentialsSecureModeType* pCredentialsSecureMode,
                                       const KeyType* pObjectStoreKey, const StringType* pDescription,
                                       const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                       const JobRetentionPolicyType* pJobRetentionPolicy,
                                       const StorageEncryptionPolicyType* pStorageEncryptionPolicy,
                                       const TeamingPolicyType* pTeamingPolicy, const StringType* pDedupeStoreName,
                                       ObjectStoreTeamingType* pObjectStoreTeaming, uint8_t teamMemberChange);
// The overwrite count goes out as 16 bits from version 7; the whole value is
// checked, so that no count becomes another one on the wire.
ErrorNum osCltTrnCmd_ModifyObjectStore(ClientTransportCmdContextType* context,
                                       const CredentialsSecureModeType* pCredentialsSecureMode,
                                       const KeyType* pObjectStoreKey, const StringType* pDescription,
                                       const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                       const JobRetentionPolicyType* pJobRetentionPolicy,
                                       SecureEraseOverwriteCountType secureEraseOverwriteCount,
                                       const TeamingPolicyType* pTeamingPolicy,
                                       ObjectStoreTeamingType* pObjectStoreTeaming, uint8_t teamMemberChange);
// Identifies the store by key alone; the teaming record is a parameter the call may write to.
ErrorNum osCltTrnCmd_DeleteObjectStore(ClientTransportCmdContextType* context,
                                       const CredentialsSecureModeType* pCredentialsSecureMode,
                                       const KeyType* pObjectStoreKey, ObjectStoreTeamingType* pObjectStoreTeaming,
                                       uint8_t teamMemberChange);

// Teamed stores, from version 6.
ErrorNum osCltTrnCmd_TeamedGetUUID(ClientTransportCmdContextType* context,
                                   const CredentialsSecureModeType* pCredentialsSecureMode,
                                   TeamingUUIDType* pTeamingUUID);
// A session negotiated at version 5 cannot use this, even though its login succeeded. Such a floor
// belongs in ExchangeSpec::MinimumVersion, where 0 means that any accepted version will do.
ErrorNum osCltTrnCmd_TeamedGetDefaultTeamingPolicy(ClientTransportCmdContextType* context,
                                                   const CredentialsSecureModeType* pCredentialsSecureMode,
                                                   TeamingPolicyType* pTeamingPolicy);
// Binds the session to one member of a teamed store; from then on the
// session's log tag carries the member index the server returned.
ErrorNum osCltTrnCmd_TeamedModeSession(ClientTransportCmdContextType* context,
                                       const CredentialsSecureModeType* pCredentialsSecureMode,
                                       const KeyType* pTeamedObjectStoreKey, uint32_t teamMemberIndex,
                                       const TeamingUUIDType* pTeamingUUID, ObjectStoreType* pObjectStore);

// Data jobs.
ErrorNum osCltTrnCmd_ListObjectDataJobs(ClientTransportCmdContextType* context,
                                        const CredentialsSecureModeType* pCredentialsSecureMode,
                                        const KeyType* pObjectStoreKey,
                                        const ObjectDataJobListFilterType* pObjectDataJobListFilter,
                                        uint32_t increasingOrder, uint32_t objectDataJobArraySize,
                                        ObjectDataJobType* pObjectDataJobArray, ListHandleType* pListHandle,
                                        bool* pPartialData, uint32_t* pNumObjectDataJobsReturned);
// Takes the filter of ListObjectDataJobs but no order, since sorting does not change a total.
ErrorNum osCltTrnCmd_ListObjectDataJobsCount(ClientTransportCmdContextType* context,
                                             const CredentialsSecureModeType* pCredentialsSecureMode,
                                             const KeyType* pObjectStoreKey,
                                             const ObjectDataJobListFilterType* pObjectDataJobListFilter,
                                             uint64_t* pNumObjectDataJobs);

// Copy jobs.
ErrorNum osCltTrnCmd_ListOriginObjectCopyJobs(
    ClientTransportCmdContextType* context, const CredentialsSecureModeType* pCredentialsSecureMode,
    const KeyType* pOriginObjectStoreKey, const ObjectCopyJobListFilterType* pOriginObjectCopyJobListFilter,
    bool increasingOrder, uint32_t originObjectCopyJobArraySize, ObjectCopyJobType* pOriginObjectCopyJobArray,
    ListHandleType* pListHandle, bool* pPartialData, uint32_t* pNumOriginObjectCopyJobsReturned,
    uint32_t* pSuggestedWaitPeriodBeforeNextPoll);
// Unlike the origin listing it has no suggested wait period among its outputs, so a polling caller
// must choose its own interval.
ErrorNum osCltTrnCmd_ListDestinationObjectCopyJobs(
    ClientTransportCmdContextType* context, const CredentialsSecureModeType* pCredentialsSecureMode,
    const KeyType* pDestinationObjectStoreKey, const ObjectCopyJobListFilterType* pDestinationObjectCopyJobListFilter,
    bool increasingOrder, uint32_t destinationObjectCopyJobArraySize,
    ObjectCopyJobType* pDestinationObjectCopyJobArray, ListHandleType* pListHandle, bool* pPartialData,
    uint32_t* pNumDestinationObjectCopyJobsReturned);
// Success means the job is queued, not that data has been copied. pCredentialsSecureMode is for
// the server of this session, while pDestinationCredentials is for the other server, which is
// reached by its own address and separate command and data ports. Keep the returned id: it is what
// cancels the job at the origin.
ErrorNum osCltTrnCmd_QueueObjectCopyJob(
    ClientTransportCmdContextType* context, const CredentialsSecureModeType* pCredentialsSecureMode,
    const KeyType* pOriginObjectStoreKey, const KeyType* pOriginObjectKey, const ObjectExtent* pOriginObjectExtent,
    const AddressType* pDestinationServerAddress, uint16_t destinationServerCommandPort,
    uint16_t destinationServerDataPort, const CredentialsSecureModeType* pDestinationCredentials,
    const KeyType* pDestinationObjectStoreKey, const KeyType* pDestinationObjectKey, uint64_t destinationObjectOffset,
    const StringType* pJobReference, uint64_t* pOriginObjectCopyJobId);
// Expects the origin-side id, as QueueObjectCopyJob returns it, together with the origin store's
// key.
ErrorNum osCltTrnCmd_CancelOriginObjectCopyJob(ClientTransportCmdContextType* context,
                                               const CredentialsSecureModeType* pCredentialsSecureMode,
                                               const KeyType* pOriginObjectStoreKey, uint64_t originObjectCopyJobId);
// Expects the destination-side id and the destination store's key. The id returned when the job
// was queued belongs to the origin side, so do not pass it here.
ErrorNum osCltTrnCmd_CancelDestinationObjectCopyJob(ClientTransportCmdContextType* context,
                                                    const CredentialsSecureModeType* pCredentialsSecureMode,
                                                    const KeyType* pDestinationObjectStoreKey,
                                                    uint64_t destinationObjectCopyJobId);
// Cheaper than paging when only the total matters: one exchange, with no job array to allocate.
ErrorNum osCltTrnCmd_ListOriginObjectCopyJobsCount(
    ClientTransportCmdContextType* context, const CredentialsSecureModeType* pCredentialsSecureMode,
    const KeyType* pOriginObjectStoreKey, const ObjectCopyJobListFilterType* pOriginObjectCopyJobListFilter,
    uint64_t* pNumOriginObjectCopyJobs);
// The total for the destination side; it is counted with the same filter type as the origin side
// but against the destination store's key.
ErrorNum osCltTrnCmd_ListDestinationObjectCopyJobsCount(
    ClientTransportCmdContextType* context, const CredentialsSecureModeType* pCredentialsSecureMode,
    const KeyType* pDestinationObjectStoreKey, const ObjectCopyJobListFilterType* pDestinationObjectCopyJobListFilter,
    uint64_t* pNumDestinationObjectCopyJobs);

// Client permissions, from version 5. The passwords are sent as given (the
// callers hash them) and never written to the session log.
ErrorNum osCltTrnCmd_SetClientPermissionsChecking(ClientTransportCmdContextType* context,
                                                  const CredentialsSecureModeType* pCredentialsSecureMode,
                                                  uint32_t isClientPermissionsCheckingEnabled);
// The array size fixes the largest reply: 1000 entries of 2000 bytes behind 100 fixed bytes make
// 2000100 bytes. Three million such entries would need 6000000100, beyond 32 bits, so the page is
// refused with -1000 before anything is allocated or sent, and the session survives. A count above
// the array size in the reply is refused before it is stored. While the partial flag is set, the
// returned handle leads to the next page.
ErrorNum osCltTrnCmd_ListClientPermissions(ClientTransportCmdContextType* context,
                                           const CredentialsSecureModeType* pCredentialsSecureMode,
                                           uint32_t clientPermissionsArraySize,
                                           ClientPermissionsType* pClientPermissionsArray, ListHandleType* pListHandle,
                                           bool* pPartialData, uint32_t* pNumClientPermissionsReturned);
// Permissions and the first password go in one request, so a client is not left existing without a
// password between two calls.
ErrorNum osCltTrnCmd_CreateClientPermissions(ClientTransportCmdContextType* context,
                                             const CredentialsSecureModeType* pCredentialsSecureMode,
                                             const ClientPermissionsType* pClientPermissions,
                                             const StringType* pClientPassword);
// Carries no password parameter; a password change needs its own call.
ErrorNum osCltTrnCmd_ModifyClientPermissions(ClientTransportCmdContextType* context,
                                             const CredentialsSecureModeType* pCredentialsSecureMode,
                                             const ClientPermissionsType* pClientPermissions);
// Hash the new password before calling, because it goes out exactly as given.
ErrorNum osCltTrnCmd_ModifyClientPassword(ClientTransportCmdContextType* context,
                                          const CredentialsSecureModeType* pCredentialsSecureMode,
                                          const StringType* pClientIdentifier, const StringType* pClientPassword);
// Identified by the client identifier alone, so no permissions record has to be read first.
ErrorNum osCltTrnCmd_DeleteClientPermissions(ClientTransportCmdContextType* context,
                                             const CredentialsSecureModeType* pCredentialsSecureMode,
                                             const StringType* pClientIdentifier);
// List outputs are cleared only once the request is sent. A failure before that leaves the
// caller's array, handle and count as they were, and a later one leaves them cleared, so check the
// status before reading any of them.
ErrorNum osCltTrnCmd_ListObjectStoreClientPermissions(ClientTransportCmdContextType* context,
                                                      const CredentialsSecureModeType* pCredentialsSecureMode,
                                                      const KeyType* pObjectStoreKey, uint32_t clientIdentifierArraySize,
                                                      StringType* pClientIdentifierArray, ListHandleType* pListHandle,
                                                      bool* pPartialData, uint32_t* pNumClientIdentifiersReturned);
// Grants one client access to one store per call; several clients need several exchanges, each
// with its own result.
ErrorNum osCltTrnCmd_AddObjectStoreClientPermission(ClientTransportCmdContextType* context,
                                                    const CredentialsSecureModeType* pCredentialsSecureMode,
                                                    const KeyType* pObjectStoreKey,
                                                    const StringType* pClientIdentifier);
// Takes the same store key and client identifier as the matching add.
ErrorNum osCltTrnCmd_RemoveObjectStoreClientPermission(ClientTransportCmdContextType* context,
                                                       const CredentialsSecureModeType* pCredentialsSecureMode,
                                                       const KeyType* pObjectStoreKey,
                                                       const StringType* pClientIdentifier);

// The spine, shared by the operations.
ErrorNum osCltTrnCmdPrv_InitialiseClientTransportContext(LogContextType* pLogContext,
                                                         const AddressPortType* pServerAddress,
                                                         const SessionOptionsType* pSessionOptions,
                                                         ClientTransportCmdContextType* context);
// The counterpart of the initialisation. It gets the context by plain pointer, so it cannot reset
// the caller's variable; close has the double pointer for that.
ErrorNum osCltTrnCmdPrv_CleanupClientTransportContext(ClientTransportCmdContextType* context);
// How value is read depends on event, so the two must match. The result is an answer, go on or
// disconnect, that the caller has to act on; it is not a status. For a reply, event 1 runs after
// the header is read and before the opcode and size are checked.
int32_t osCltTrnCmdPrv_StateMachine(ClientTransportCmdContextType* context, int32_t value, uint32_t event);
// The reply's opcode (0..255) or a negative status; the frame size after
// decompression through pFrameSize.
int32_t osCltTrnCmdPrv_ReadParseHeaderOpcode(ClientTransportCmdContextType* context, uint32_t* pFrameSize);
// The flag is the opposite of the sent argument of mapSessionResult: true here means that nothing
// went out. Mixing them up would swap -9210 and -9211 and advance the exchange id in the wrong
// case. Status and id are passed by pointer so both can be updated in place.
ErrorNum osCltTrnCmdPrv_LogErrorAndCalcReturnStatus(ClientTransportCmdContextType* context, bool requestNotSent,
                                                    ErrorNum* pStatus, uint32_t* pExchangeId);
// The caller's function and line are passed in so that the log can point to where the disconnect
// arose and not to this helper.
ErrorNum osCltTrnCmdPrv_StateMachineDisconnectHandling(LogContextType* pLogContext,
                                                       ClientTransportCmdContextType* context, ErrorNum status,
                                                       const char* callerFunction, uint32_t callerLine);
// Closes the link, if any; SocketFD is -1 afterwards whatever the outcome.
void osCltTrnCmdPrv_Disconnect(ClientTransportCmdContextType* context);

// Login, the server-properties read of open, logout.
ErrorNum osCltTrnCmdPrv_ServerLogin(ClientTransportCmdContextType* context);
// Separate from the public call because the session is still in state 1: it runs with payload
// checksums on and maps its own result. It takes no bit mask, unlike the public version.
ErrorNum osCltTrnCmdPrv_GetServerProperties(ClientTransportCmdContextType* context,
                                            const CredentialsSecureModeType* pCredentialsSecureMode,
                                            const StringType* pSoftwareVersion,
                                            ServerPropertiesType* pServerProperties);
// Needs a live link for its request and reply, so it has to run before the disconnect. Its result
// goes through mapSessionResult, where a failure outside the passed statuses and the transport's
// own codes becomes -9211 once sent and -9210 before.
ErrorNum osCltTrnCmdPrv_ServerLogout(ClientTransportCmdContextType* context);
// The hooks string of a GetServerProperties request; text holds 256 bytes.
uint32_t osCltTrnCmdPrv_BuildHooksString(const SessionOptionsType* options, char* text);
