/* The audio library's public header compiles as C11 and its declarations link from C. */
#include "kestro_audio.h"

#include <string.h>

/* A call written in C: a file that does not exist gives E_IO with a message, no result. */
int audio_header_call_from_c(void) {
    kestro_audio_result* result = NULL;
    kestro_audio_error error;
    kestro_audio_options options;
    memset(&options, 0, sizeof options);
    uint32_t code = kestro_audio_fingerprint_file("/nonexistent/x.wav", &options, &result, &error);
    int ok = code == KESTRO_AUDIO_E_IO && error.code == code && result == NULL && error.message[0] != 0 &&
             strcmp(kestro_audio_code_text(code), "cannot read the file") == 0 &&
             strcmp(kestro_audio_code_name(code), "KESTRO_AUDIO_E_IO") == 0;
    kestro_audio_result_free(NULL);
    return ok;
}
