// The sample attribute an application reads for a slot: its voice's 3D interface.
#include "module_fixture.h"

namespace {

class SampleAttribute : public ModuleTest {};

TEST_F(SampleAttribute, IsTheVoices3DInterfaceOnlyWhileTheSlotIsInUse) {
  activate(p);
  H3DSAMPLE s = allocate(p);
  const std::intptr_t b3 = p.sample_query_attribute(s, K3D_SAMPLE_ATTR_DS_BUFFER);
  ASSERT_NE(b3, 0);
  scripted::Buffer& v = sys.buffer_of_3d(reinterpret_cast<const ds::IDirectSound3DBuffer*>(b3));
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(v.ds_3d_buffer()), b3);
  EXPECT_NE(reinterpret_cast<std::intptr_t>(v.ds_buffer()), b3);
  // Handed out without a reference.
  EXPECT_EQ(v.refcount_3d(), 1);
  for (S32 other : {0, 1, 3, -1}) EXPECT_EQ(p.sample_query_attribute(s, other), 0);
  p.release(s);
  EXPECT_EQ(p.sample_query_attribute(s, K3D_SAMPLE_ATTR_DS_BUFFER), 0);
}

}  // namespace
