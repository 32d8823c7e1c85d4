/* The exported interface used from plain C, as any language binds it: the contract version,
 * an identity made and named again through serialized buffers, and a declared error. */
#include <stdio.h>
#include <string.h>

#include "link/ffi/derurid_ffi.h"

static uint32_t be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

int main(void) {
  if (derurid_ffi_contract_version() != DERURID_CONTRACT_VERSION) return 1;

  DerCallStatus st;
  DerBuffer identity = derurid_ffi_fn_generate_identity(0, derurid_ffi_buffer_alloc(0), &st);
  /* Identity: secret (u32 length 32, bytes), device id (u32 length 64, text). */
  if (st.code != DER_CALL_SUCCESS || identity.len != 4 + 32 + 4 + 64 || be32(identity.data) != 32) return 2;

  DerBuffer args = derurid_ffi_buffer_alloc(36);
  memcpy(args.data, identity.data, 36);
  args.len = 36;
  DerBuffer id = derurid_ffi_fn_device_id(0, args, &st);
  if (st.code != DER_CALL_SUCCESS || id.len != 68 || memcmp(id.data, identity.data + 36, 68) != 0) return 3;
  derurid_ffi_buffer_free(id);
  derurid_ffi_buffer_free(identity);

  /* 31 bytes: the declared error Invalid (case 6) with its message. */
  args = derurid_ffi_buffer_alloc(35);
  memset(args.data, 0, 35);
  args.data[3] = 31;
  args.len = 35;
  (void)derurid_ffi_fn_device_id(0, args, &st);
  if (st.code != DER_CALL_ERROR || be32(st.error.data) != 6) return 4;
  derurid_ffi_buffer_free(st.error);
  printf("C ABI: identity made and named, refusal reported\n");
  return 0;
}
