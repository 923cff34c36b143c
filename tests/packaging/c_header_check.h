#ifndef QUOR_TESTS_PACKAGING_C_HEADER_CHECK_H_
#define QUOR_TESTS_PACKAGING_C_HEADER_CHECK_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Uses the C interface from a C translation unit; the number of failed checks. */
int c_header_check(void);

#ifdef __cplusplus
}
#endif

#endif /* QUOR_TESTS_PACKAGING_C_HEADER_CHECK_H_ */
