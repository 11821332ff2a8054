#pragma once
// Loop-file metadata chunks of AIFF and CAF files (namespace kit::loop_chunks):
// identifiers and CAF UUIDs, payload bytes, tag and file-info dictionaries,
// payload objects, chunk classes with their readers, writers and removers,
// the chunk manager and the CAF converter. The one header to include.
#include "kit/file_services/loop-chunks/caf_converter.h"
#include "kit/file_services/loop-chunks/chunk_access.h"
#include "kit/file_services/loop-chunks/chunk_data_objects.h"
#include "kit/file_services/loop-chunks/chunk_ids.h"
#include "kit/file_services/loop-chunks/chunks.h"
#include "kit/file_services/loop-chunks/dictionaries.h"
#include "kit/file_services/loop-chunks/manager.h"
#include "kit/file_services/loop-chunks/payloads.h"
