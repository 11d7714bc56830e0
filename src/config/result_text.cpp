// The words for each result code, exported so that hosts which cannot use
// the header's declarations inline (other languages through ctypes or
// P/Invoke, tools that only load the library) show the same texts.

#include "zelvo.h"

extern "C" ZELVO_API const char* ZELVO_CALL Zelvo_ResultText(int code)
{
    switch (code) {
    case ZELVO_OK: return "success";
    case ZELVO_ERR_NO_BUFFER: return "no version buffer was given";
    case ZELVO_ERR_FILE: return "a file cannot be opened or created, or its directory cannot be created";
    case ZELVO_ERR_MEMORY: return "memory cannot be allocated";
    case ZELVO_ERR_SINGULAR: return "the point pairs of a side give a singular system";
    case ZELVO_ERR_COVERAGE: return "the transformed side images do not reach the edges of the centre image";
    case ZELVO_ERR_ARGUMENT: return "an argument is missing, inconsistent or out of range";
    case ZELVO_ERR_LOAD:
        return "the config file is damaged: header or table incomplete or invalid, or the table cannot be allocated";
    case ZELVO_ERR_UPDATE_READ: return "the crop update did not read the header or the table completely";
    case ZELVO_ERR_UPDATE_WRITE: return "the crop update did not write the file completely";
    default: return "unknown result code";
    }
}
