// Linked into a shared library by the test build: proves tb_joint_space is position-independent.
#include "tb/joint_space.h"

int tb_joint_space_pic_check_states() {
  const tb::joint::Metre metre{4, 4};
  return tb::joint::build_joint_space({&metre, 1}, 8, 9).state_count;
}
