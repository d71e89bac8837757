// The teamed halves of the object data job's start and finish; the caller
// holds DataContextMutex and owns the operation's frame.
#pragma once

#include "mod_teaming/TeamDataSteps.h"

namespace teamdata {

// The outputs here are single pointers for the whole team, while StartJobRecord holds one set per
// member. Member threads run side by side, so two records must not share an output such as jobId,
// or their writes would race.
ErrorNum osCltTeamDataPrv_StartTeamedObjectDataJob(const DataOperation& op, ClientTeamingDataContextType* context,
                                                   const CredentialsType* pClientCredentials,
                                                   const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                                   const StringType* pJobReference,
                                                   ServerPropertiesType* pServerProperties,
                                                   ObjectStoreType* pObjectStore, ObjectType* pObject,
                                                   uint64_t* pDefaultImplicitFlushFrequency, uint64_t* pObjectDataJobId,
                                                   ObjectDataJobTeamingType* pObjectDataJobTeaming);
// No store key, object key or job id is passed separately, so the job has to be started on this
// same context first. The statistics are read-only input that members can share, but each
// FinishJobRecord needs its own job to write.
ErrorNum osCltTeamDataPrv_FinishTeamedObjectDataJob(const DataOperation& op, ClientTeamingDataContextType* context,
                                                    const CredentialsType* pClientCredentials,
                                                    const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                                    ObjectDataJobType* pObjectDataJob);

}  // namespace teamdata
