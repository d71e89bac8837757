// Operations only a session on one server offers: server administration,
// client permissions, the counts and the object copy jobs. A teamed session
// refuses each with -1426.
#include <cstring>

#include "mod_lib/PasswordHash.h"
#include "mod_teaming/TeamCmdSingle.h"

using namespace teamcmd;

// Each command here goes through singleServer, which takes the context, the function's name, a
// failure text, the credentials, the transport call, a logger for the results and then the pointer
// arguments. Plain commands build the call with forwarded, while the lists and the copy job
// queueing write it out under TEAMCMD_CALL, whose body uses op, transport, credentials and logged
// without declaring them. Those bodies and their loggers dereference the pointers with no test of
// their own, so a new pointer parameter has to join the tail of the singleServer call as well.
ErrorNum osCltTeamCmd_SetServerProperties(ClientTeamingCmdContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          const BlackoutPolicyType* pBlackoutPolicy,
                                          const ThrottlePolicyType* pThrottlePolicy,
                                          uint64_t originCopySessionsLimit, uint64_t dataSessionsLimit) {
  // __func__ has to be named in the entry point itself: inside a lambda it would give the name of
  // the lambda's call operator, and the reports would no longer say which command failed.
  return singleServer(context, __func__, "Failed to set server properties.", pClientCredentials,
                      forwarded(osCltTrnCmd_SetServerProperties, pBlackoutPolicy, pThrottlePolicy,
                                originCopySessionsLimit, dataSessionsLimit),
                      nothingToLog, pBlackoutPolicy, pThrottlePolicy);
}

ErrorNum osCltTeamCmd_SetClientPermissionsChecking(ClientTeamingCmdContextType* context,
                                                   const CredentialsType* pClientCredentials, bool enabled) {
  // The flag is turned into exactly 1 or 0 for the transport command. With no pointer parameter
  // besides the credentials, the tail stays empty.
  return singleServer(context, __func__, "Failed to set client permissions checking.", pClientCredentials,
                      forwarded(osCltTrnCmd_SetClientPermissionsChecking, enabled ? 1 : 0), nothingToLog);
}

// Fetches one page into the caller's array. pagedList wraps the transport call with the handling
// of the list handle. arraySize must not exceed the real length of pClientPermissionsArray,
// because nothing here can tell the two apart.
ErrorNum osCltTeamCmd_ListClientPermissions(ClientTeamingCmdContextType* context,
                                            const CredentialsType* pClientCredentials, uint32_t arraySize,
                                            ClientPermissionsType* pClientPermissionsArray,
                                            ListHandleType* pListHandle, bool* pPartialData,
                                            uint32_t* pNumClientPermissionsReturned) {
  return singleServer(
      context, __func__, "Failed to list client permissions.", pClientCredentials,
      TEAMCMD_CALL {
        return pagedList(op, pListHandle, logged, [&](ListHandleType* working) {
          // The transport gets the working handle that pagedList supplies, not pListHandle, so
          // what the caller's handle holds afterwards is decided in pagedList alone. Passing
          // pListHandle here would bypass that.
          return osCltTrnCmd_ListClientPermissions(transport, credentials, arraySize, pClientPermissionsArray,
                                                   working, pPartialData, pNumClientPermissionsReturned);
        });
      },
      [&](const Operation& op) {
        // The logger reads the count and the partial flag through their pointers when it runs, not
        // when it is built, so it sees what the transport call wrote.
        logPage(op, "NumClientPermissionsReturned", *pNumClientPermissionsReturned, arraySize,
                rDbgPrv_LogClientPermissionsType, pClientPermissionsArray, *pPartialData, pListHandle);
      },
      pClientPermissionsArray, pListHandle, pPartialData, pNumClientPermissionsReturned);
}

// The password travels as its own argument beside the permissions record. The command returns no
// values, so the logger is nothingToLog, and the password must not be added to a result logger
// later.
ErrorNum osCltTeamCmd_CreateClientPermissions(ClientTeamingCmdContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              const ClientPermissionsType* pClientPermissions,
                                              const StringType* pClientPassword) {
  return singleServer(context, __func__, "Failed to create client permissions.", pClientCredentials,
                      forwarded(osCltTrnCmd_CreateClientPermissions, pClientPermissions, pClientPassword), nothingToLog,
                      pClientPermissions, pClientPassword);
}

// Sends the permissions record alone. There is no password parameter, so a new password has to go
// through osCltTeamCmd_ModifyClientPassword.
ErrorNum osCltTeamCmd_ModifyClientPermissions(ClientTeamingCmdContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              const ClientPermissionsType* pClientPermissions) {
  return singleServer(context, __func__, "Failed to modify client permissions.", pClientCredentials,
                      forwarded(osCltTrnCmd_ModifyClientPermissions, pClientPermissions), nothingToLog,
                      pClientPermissions);
}

ErrorNum osCltTeamCmd_ModifyClientPassword(ClientTeamingCmdContextType* context,
                                           const CredentialsType* pClientCredentials,
                                           const StringType* pClientIdentifier, const StringType* pNewPassword) {
  // pClientIdentifier names the client whose password changes, while pClientCredentials identifies
  // the one who asks; the two may differ. The old password is not a parameter.
  return singleServer(context, __func__, "Failed to modify client password.", pClientCredentials,
                      forwarded(osCltTrnCmd_ModifyClientPassword, pClientIdentifier, pNewPassword), nothingToLog,
                      pClientIdentifier, pNewPassword);
}

ErrorNum osCltTeamCmd_DeleteClientPermissions(ClientTeamingCmdContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              const StringType* pClientIdentifier) {
  return singleServer(context, __func__, "Failed to delete client permissions.", pClientCredentials,
                      forwarded(osCltTrnCmd_DeleteClientPermissions, pClientIdentifier), nothingToLog,
                      pClientIdentifier);
}

// Returns client identifiers for one object store rather than permission records, so the array
// elements are strings. To see a client's permissions, the caller needs
// osCltTeamCmd_ListClientPermissions.
ErrorNum osCltTeamCmd_ListObjectStoreClientPermissions(ClientTeamingCmdContextType* context,
                                                       const CredentialsType* pClientCredentials,
                                                       const KeyType* pObjectStoreKey, uint32_t arraySize,
                                                       StringType* pClientIdentifierArray,
                                                       ListHandleType* pListHandle, bool* pPartialData,
                                                       uint32_t* pNumClientIdentifiersReturned) {
  return singleServer(
      context, __func__, "Failed to list objectstore client permissions.", pClientCredentials,
      TEAMCMD_CALL {
        return pagedList(op, pListHandle, logged, [&](ListHandleType* working) {
          return osCltTrnCmd_ListObjectStoreClientPermissions(transport, credentials, pObjectStoreKey, arraySize,
                                                              pClientIdentifierArray, working, pPartialData,
                                                              pNumClientIdentifiersReturned);
        });
      },
      [&](const Operation& op) {
        // The printer has to match the element type of the array: strings here, against permission
        // records in the other listing of clients.
        logPage(op, "NumClientIdentifiersReturned", *pNumClientIdentifiersReturned, arraySize, rDbgPrv_LogStringType,
                pClientIdentifierArray, *pPartialData, pListHandle);
      },
      pObjectStoreKey, pClientIdentifierArray, pListHandle, pPartialData, pNumClientIdentifiersReturned);
}

// The add and the remove report failures with the creation's text.
ErrorNum osCltTeamCmd_AddObjectStoreClientPermission(ClientTeamingCmdContextType* context,
                                                     const CredentialsType* pClientCredentials,
                                                     const KeyType* pObjectStoreKey,
                                                     const StringType* pClientIdentifier) {
  return singleServer(context, __func__, "Failed to create client permissions.", pClientCredentials,
                      forwarded(osCltTrnCmd_AddObjectStoreClientPermission, pObjectStoreKey, pClientIdentifier),
                      nothingToLog, pObjectStoreKey, pClientIdentifier);
}

// Shares its failure text with the add, so in a report the function name passed as __func__ is
// what tells the two apart.
ErrorNum osCltTeamCmd_RemoveObjectStoreClientPermission(ClientTeamingCmdContextType* context,
                                                        const CredentialsType* pClientCredentials,
                                                        const KeyType* pObjectStoreKey,
                                                        const StringType* pClientIdentifier) {
  return singleServer(context, __func__, "Failed to create client permissions.", pClientCredentials,
                      forwarded(osCltTrnCmd_RemoveObjectStoreClientPermission, pObjectStoreKey, pClientIdentifier),
                      nothingToLog, pObjectStoreKey, pClientIdentifier);
}

ErrorNum osCltTeamCmd_ListObjectsCount(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                       const KeyType* pObjectStoreKey, const ObjectListFilterType* pObjectListFilter,
                                       uint64_t* pNumObjects) {
  // countLine is given the pointer, not the number. The arguments are evaluated before
  // singleServer runs the command, so passing *pNumObjects would capture the value from before the
  // call.
  return singleServer(context, __func__, "Failed to get objects count.", pClientCredentials,
                      forwarded(osCltTrnCmd_ListObjectsCount, pObjectStoreKey, pObjectListFilter, pNumObjects),
                      countLine("NumObjects", pNumObjects), pObjectStoreKey, pObjectListFilter, pNumObjects);
}

ErrorNum osCltTeamCmd_ListObjectDataJobsCount(ClientTeamingCmdContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              const KeyType* pObjectStoreKey,
                                              const ObjectDataJobListFilterType* pObjectDataJobListFilter,
                                              uint64_t* pNumObjectDataJobs) {
  // The count is cleared before singleServer is entered, so a caller reads 0 even when the session
  // is refused and the transport command never runs. At this point nothing has looked at the
  // pointer yet, which is why it is tested first.
  if (pNumObjectDataJobs) *pNumObjectDataJobs = 0;
  // The count pointer is passed three times, each for its own use: to the transport command that
  // fills it, to countLine that prints it and at the tail with the other pointers.
  return singleServer(
      context, __func__, "Failed to get data jobs count.", pClientCredentials,
      forwarded(osCltTrnCmd_ListObjectDataJobsCount, pObjectStoreKey, pObjectDataJobListFilter, pNumObjectDataJobs),
      countLine("NumObjectDataJobs", pNumObjectDataJobs), pObjectStoreKey, pObjectDataJobListFilter,
      pNumObjectDataJobs);
}

// Lists the copy jobs whose origin is the given store. Besides the page it returns a suggested
// wait before the next poll, which the destination listing does not have.
ErrorNum osCltTeamCmd_ListOriginObjectCopyJobs(ClientTeamingCmdContextType* context,
                                               const CredentialsType* pClientCredentials,
                                               const KeyType* pOriginObjectStoreKey,
                                               const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                               uint32_t arraySize, bool increasingOrder,
                                               ObjectCopyJobType* pObjectCopyJobArray, ListHandleType* pListHandle,
                                               bool* pPartialData, uint32_t* pNumObjectCopyJobsReturned,
                                               uint32_t* pSuggestedWaitPeriodBeforeNextPoll) {
  // The whole array is zeroed before the page is fetched, so entries past the returned count read
  // as zero instead of the caller's old contents. For arraySize 10 and 3 returned jobs, entries 3
  // to 9 are those the fetch need not fill. The clearing sits outside the inner lambda, so it
  // happens once however pagedList uses that lambda.
  return singleServer(
      context, __func__, "Failed to list origin object copy jobs.", pClientCredentials,
      TEAMCMD_CALL {
        std::memset(pObjectCopyJobArray, 0, sizeof(ObjectCopyJobType) * arraySize);
        return pagedList(op, pListHandle, logged, [&](ListHandleType* working) {
          // The transport command takes increasingOrder before arraySize, the reverse of this
          // function's own parameters. bool and uint32_t convert to each other silently, so a swap
          // would compile: an array size of 50 would become true, and the order flag would become
          // a page size of 0 or 1.
          return osCltTrnCmd_ListOriginObjectCopyJobs(transport, credentials, pOriginObjectStoreKey,
                                                      pObjectCopyJobListFilter, increasingOrder, arraySize,
                                                      pObjectCopyJobArray, working, pPartialData,
                                                      pNumObjectCopyJobsReturned, pSuggestedWaitPeriodBeforeNextPoll);
        });
      },
      [&](const Operation& op) {
        logPage(op, "NumOriginObjectCopyJobsReturned", *pNumObjectCopyJobsReturned, arraySize,
                rDbgPrv_LogObjectCopyJobType, pObjectCopyJobArray, *pPartialData, pListHandle);
        // The wait is printed apart from the page because logPage takes only the count, the
        // entries, the partial flag and the handle.
        op.debugLine("SuggestedWaitPeriodBeforeNextPoll: %u", *pSuggestedWaitPeriodBeforeNextPoll);
      },
      pOriginObjectStoreKey, pObjectCopyJobListFilter, pObjectCopyJobArray, pListHandle, pPartialData,
      pNumObjectCopyJobsReturned, pSuggestedWaitPeriodBeforeNextPoll);
}

ErrorNum osCltTeamCmd_ListOriginObjectCopyJobsCount(ClientTeamingCmdContextType* context,
                                                    const CredentialsType* pClientCredentials,
                                                    const KeyType* pOriginObjectStoreKey,
                                                    const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                    uint64_t* pNumObjectCopyJobs) {
  // Cleared ahead of singleServer so that a refused or failed command leaves 0 unless the
  // transport wrote something else. The test is needed because a null pointer would otherwise be
  // written through here.
  if (pNumObjectCopyJobs) *pNumObjectCopyJobs = 0;
  return singleServer(context, __func__, "Failed to get origin copy jobs count.", pClientCredentials,
                      forwarded(osCltTrnCmd_ListOriginObjectCopyJobsCount, pOriginObjectStoreKey,
                                pObjectCopyJobListFilter, pNumObjectCopyJobs),
                      countLine("NumOriginObjectCopyJobs", pNumObjectCopyJobs), pOriginObjectStoreKey,
                      pObjectCopyJobListFilter, pNumObjectCopyJobs);
}

// The destination side of the copy job listing: the store key names the store that receives the
// data. The filter and job types are the same as on the origin side, but another transport command
// answers.
ErrorNum osCltTeamCmd_ListDestinationObjectCopyJobs(ClientTeamingCmdContextType* context,
                                                    const CredentialsType* pClientCredentials,
                                                    const KeyType* pDestinationObjectStoreKey,
                                                    const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                    uint32_t arraySize, bool increasingOrder,
                                                    ObjectCopyJobType* pObjectCopyJobArray,
                                                    ListHandleType* pListHandle, bool* pPartialData,
                                                    uint32_t* pNumObjectCopyJobsReturned) {
  // Same order as for the origin listing: clear the array, then fetch the page. The clearing
  // writes arraySize full elements, so an array shorter than that is overrun before the transport
  // is even called.
  return singleServer(
      context, __func__, "Failed to list destination object copy jobs.", pClientCredentials,
      TEAMCMD_CALL {
        std::memset(pObjectCopyJobArray, 0, sizeof(ObjectCopyJobType) * arraySize);
        return pagedList(op, pListHandle, logged, [&](ListHandleType* working) {
          // Here too the order flag goes before the array size, unlike in the parameter list
          // above.
          return osCltTrnCmd_ListDestinationObjectCopyJobs(transport, credentials, pDestinationObjectStoreKey,
                                                           pObjectCopyJobListFilter, increasingOrder, arraySize,
                                                           pObjectCopyJobArray, working, pPartialData,
                                                           pNumObjectCopyJobsReturned);
        });
      },
      [&](const Operation& op) {
        // The logged label says destination, which keeps these lines apart from the origin
        // listing, since both print the same job type.
        logPage(op, "NumDestinationObjectCopyJobsReturned", *pNumObjectCopyJobsReturned, arraySize,
                rDbgPrv_LogObjectCopyJobType, pObjectCopyJobArray, *pPartialData, pListHandle);
      },
      pDestinationObjectStoreKey, pObjectCopyJobListFilter, pObjectCopyJobArray, pListHandle, pPartialData,
      pNumObjectCopyJobsReturned);
}

ErrorNum osCltTeamCmd_ListDestinationObjectCopyJobsCount(ClientTeamingCmdContextType* context,
                                                         const CredentialsType* pClientCredentials,
                                                         const KeyType* pDestinationObjectStoreKey,
                                                         const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                         uint64_t* pNumObjectCopyJobs) {
  // As with the origin count, the 0 is in place before a session can be refused, and a null
  // pointer is passed over so that singleServer is still reached.
  if (pNumObjectCopyJobs) *pNumObjectCopyJobs = 0;
  return singleServer(context, __func__, "Failed to get destination copy jobs count.", pClientCredentials,
                      forwarded(osCltTrnCmd_ListDestinationObjectCopyJobsCount, pDestinationObjectStoreKey,
                                pObjectCopyJobListFilter, pNumObjectCopyJobs),
                      countLine("NumDestinationObjectCopyJobs", pNumObjectCopyJobs), pDestinationObjectStoreKey,
                      pObjectCopyJobListFilter, pNumObjectCopyJobs);
}

// Asks the server to copy an object extent to a store that may be on another server. The body
// checks the ports, builds the credentials for the destination, copies its address into a zeroed
// record and only then calls the transport. The job id is set to 0 first, so a failure in the port
// check or the hashing leaves 0 behind. The address length is cut to OSCLT_STRING_CAPACITY before
// it is used as the copy length.
ErrorNum osCltTeamCmd_QueueObjectCopyJob(
    ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
    const KeyType* pOriginObjectStoreKey, const KeyType* pOriginObjectKey, const ObjectExtent* pOriginObjectExtent,
    const StringType* pDestinationServerAddress, uint32_t destinationServerCommandPort,
    uint32_t destinationServerDataPort, const CredentialsInternalType* pDestinationClientCredentialsInternal,
    const KeyType* pDestinationObjectStoreKey, const KeyType* pDestinationObjectKey,
    uint64_t destinationObjectOffset, const StringType* pJobReference, uint64_t* pObjectCopyJobId) {
  return singleServer(
      context, __func__, "Failed to queue object copy job.", pClientCredentials,
      TEAMCMD_CALL {
        *pObjectCopyJobId = 0;
        // A port that does not fit the wire's 16 bits would name another server.
        if (destinationServerCommandPort > UINT16_MAX || destinationServerDataPort > UINT16_MAX) {
          // Both ports are cast to uint16_t further down, and the cast drops the high bits: 70000
          // would become 4464. 65535 is the largest value let through. logged is set because
          // op.fail already reports the exact cause.
          logged = true;
          return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Destination port out of range (%u, %u).",
                         destinationServerCommandPort, destinationServerDataPort);
        }
        CredentialsSecureModeType destination{};
        destination.ClientCredentials = pDestinationClientCredentialsInternal->ClientCredentials;
        const bool secureSession = transport->ProtocolVersion >= 11 &&
                                   transport->CredentialsSecureMode.PasswordSecureModeHashed.StringSize != 0;
        if (secureSession) {
          // Reached only when the protocol version is at least 11 and this session holds a hashed
          // password of its own. Otherwise the destination's hashed password stays empty from the
          // zero initialisation, and just the plain client credentials are sent.
          const StringType& clear = pDestinationClientCredentialsInternal->ClearPassword;
          if (clear.StringSize != 0) {
            // The hash is made with this session's SecureSessionAncilliaries and written straight
            // into the destination record, size and bytes together. The input length is capped at
            // OSCLT_STRING_CAPACITY, so an oversized StringSize does not make the hash read
            // further than that.
            const ErrorNum hashed = osCltCrypt_HashPasswordStringSecureMode(
                op.log(), &transport->SecureSessionAncilliaries, std::min<uint32_t>(clear.StringSize, OSCLT_STRING_CAPACITY),
                clear.String, &destination.PasswordSecureModeHashed.StringSize,
                destination.PasswordSecureModeHashed.String);
            // A failed hash ends the command before anything is queued, so a job is not started
            // with a half-filled password. The hash function's own error number is returned, not a
            // general one.
            if (hashed != OSCLT_ERR_SUCCESS) {
              logged = true;
              return op.fail(hashed, "Failed to create a destination credentials Secure Mode hashed password.");
            }
            OSCLT_LOG_INFO(op.log(), "Secure Mode Destination Client Credentials generated.");
          } else {
            // An empty clear password means that the destination is given the same hashed password
            // as this session. That suits a destination where the client has the same password;
            // for a different one the caller must fill ClearPassword.
            destination.PasswordSecureModeHashed = transport->CredentialsSecureMode.PasswordSecureModeHashed;
            op.debugLine("Using this Command Session's Secure Mode Client Credentials Password in Destination Credentials.");
          }
        }
        AddressType address{};
        address.StringSize = std::min<uint32_t>(pDestinationServerAddress->StringSize, OSCLT_STRING_CAPACITY);
        std::memcpy(address.String, pDestinationServerAddress->String, address.StringSize);
        return osCltTrnCmd_QueueObjectCopyJob(
            transport, credentials, pOriginObjectStoreKey, pOriginObjectKey, pOriginObjectExtent, &address,
            static_cast<uint16_t>(destinationServerCommandPort), static_cast<uint16_t>(destinationServerDataPort),
            &destination, pDestinationObjectStoreKey, pDestinationObjectKey, destinationObjectOffset, pJobReference,
            pObjectCopyJobId);
      },
      countLine("ObjectCopyJobId", pObjectCopyJobId), pOriginObjectStoreKey, pOriginObjectKey, pOriginObjectExtent,
      pDestinationServerAddress, pDestinationClientCredentialsInternal, pDestinationObjectStoreKey,
      pDestinationObjectKey, pJobReference, pObjectCopyJobId);
}

ErrorNum osCltTeamCmd_CancelOriginObjectCopyJob(ClientTeamingCmdContextType* context,
                                                const CredentialsType* pClientCredentials,
                                                const KeyType* pOriginObjectStoreKey, uint64_t objectCopyJobId) {
  // The job is named by the store key and the id together. The id goes by value, so just the key
  // stands at the tail.
  return singleServer(context, __func__, "Failed to cancel origin object copy job.", pClientCredentials,
                      forwarded(osCltTrnCmd_CancelOriginObjectCopyJob, pOriginObjectStoreKey, objectCopyJobId),
                      nothingToLog, pOriginObjectStoreKey);
}

ErrorNum osCltTeamCmd_CancelDestinationObjectCopyJob(ClientTeamingCmdContextType* context,
                                                     const CredentialsType* pClientCredentials,
                                                     const KeyType* pDestinationObjectStoreKey,
                                                     uint64_t objectCopyJobId) {
  // Uses the destination's own transport command, so an id taken from the destination listing
  // belongs here and one from the origin listing belongs in the cancel above.
  return singleServer(
      context, __func__, "Failed to cancel destination object copy job.", pClientCredentials,
      forwarded(osCltTrnCmd_CancelDestinationObjectCopyJob, pDestinationObjectStoreKey, objectCopyJobId), nothingToLog,
      pDestinationObjectStoreKey);
}
