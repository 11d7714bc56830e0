/* The public header compiles as C99 and its functions link from C. */
#include "zelvo.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

/* Zelvo_ResultText is an exported function (not inline): every code of the
 * header has its own words, anything else the same fallback. */
static int check_result_texts(void)
{
    /* The last four rows probe both sides of the valid range, so raising ZELVO_ERR_UPDATE_WRITE to
       10 would make the row for 10 contradict the loop below. */
    static const struct {
        int code;
        const char* text;
    } known[] = {
        {ZELVO_OK, "success"},
        {ZELVO_ERR_SINGULAR, "the point pairs of a side give a singular system"},
        {ZELVO_ERR_COVERAGE, "the transformed side images do not reach the edges of the centre image"},
        {ZELVO_ERR_UPDATE_WRITE, "the crop update did not write the file completely"},
        {-1, "unknown result code"},
        {10, "unknown result code"},
        {255, "unknown result code"},
        {INT_MIN, "unknown result code"},
    };
    /* Calling through a pointer makes the compiler check the signature and calling convention, and
       needs a real function address at link time. */
    const char* (ZELVO_CALL * by_pointer)(int) = Zelvo_ResultText;
    size_t i;
    int a, b;
    for (i = 0; i < sizeof known / sizeof known[0]; ++i) {
        const char* text = by_pointer(known[i].code);
        if (text == NULL || strcmp(text, known[i].text) != 0) {
            fprintf(stderr, "Zelvo_ResultText(%d) is \"%s\"\n", known[i].code, text ? text : "(null)");
            return 0;
        }
    }
    /* Relies on the codes being consecutive: a gap would yield the fallback text and fail here. */
    for (a = ZELVO_OK; a <= ZELVO_ERR_UPDATE_WRITE; ++a) {
        const char* text = Zelvo_ResultText(a);
        if (text == NULL || text[0] == '\0' || strcmp(text, "unknown result code") == 0) return 0;
        /* Looking only at lower codes compares each pair once. */
        for (b = ZELVO_OK; b < a; ++b) {
            if (strcmp(text, Zelvo_ResultText(b)) == 0) {
                fprintf(stderr, "codes %d and %d share their words\n", a, b);
                return 0;
            }
        }
    }
    return 1;
}

int main(void)
{
    char version[40];
    CombineParam context;
    memset(&context, 0, sizeof context);
    /* The buffer starts uninitialised, so strcmp relies on the call writing the terminator; the
       expected text takes 24 of the 40 bytes with it. */
    if (Zelvo_Get_Ver(version) != ZELVO_OK || strcmp(version, "QXTRV200R002B03D022SP18") != 0) {
        fprintf(stderr, "version text wrong\n");
        return 1;
    }
    if (Zelvo_Get_Ver(NULL) != ZELVO_ERR_NO_BUFFER) return 1;
    if (Zelvo_ReleaseRC(NULL) != ZELVO_ERR_ARGUMENT) return 1;
    /* Releasing a context that was zeroed but never loaded must succeed, hence the memset above. */
    if (Zelvo_ReleaseRC(&context) != ZELVO_OK) return 1;
    if (!check_result_texts()) return 1;
    return 0;
}
