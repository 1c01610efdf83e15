#pragma once
// The upload itself, on the worker's thread: a job's files grouped by partition and stored over as
// many connections at once as the server's record allows (see TSessionScheduler), its outcome
// written into the job.
#include "upload/UploadWorker.h"

void RunUpload(TUploadJob& job, const TServerRec& server);
