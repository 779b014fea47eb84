// The open-failure knob: a node the user may not open, as a board's
// root:video 0660 nodes are to a user outside the video group.
#include "fakecam.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace {

constexpr const char *kPath = "/dev/fakecam-open-test0";

struct open_case {
	const char *name;
	int open_errno;
};

void PrintTo(const open_case &c, std::ostream *os) { *os << c.name; }

const open_case open_cases[] = {
	{"permission", EACCES},
	{"gone", ENOENT},
	{"busy", EBUSY},
};

class fakecam_open : public ::testing::TestWithParam<open_case> {
protected:
	void TearDown() override
	{
		fakecam_config c = fakecam_default_config();
		ASSERT_EQ(fakecam_configure(&c), 0);
	}
};

// A knob that fails the wrong call, leaks a descriptor or counts the failed
// open would show a different device than a board's.
TEST_P(fakecam_open, every_open_fails_with_the_errno)
{
	fakecam_config c = fakecam_default_config();
	snprintf(c.path, sizeof c.path, "%s", kPath);
	c.open_errno = GetParam().open_errno;
	ASSERT_EQ(fakecam_configure(&c), 0);

	for (int flags : {O_RDWR | O_NONBLOCK | O_CLOEXEC, O_RDONLY}) {
		errno = 0;
		EXPECT_EQ(open(kPath, flags), -1);
		EXPECT_EQ(errno, GetParam().open_errno);
	}
	fakecam_state st;
	fakecam_get_state(&st);
	EXPECT_EQ(st.open_fds, 0u);
	EXPECT_EQ(st.opens, 0u);
	EXPECT_EQ(st.ioctl_seq_len, 0u);

	// Other paths are untouched.
	int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0);
	close(fd);
}

INSTANTIATE_TEST_SUITE_P(cases, fakecam_open, ::testing::ValuesIn(open_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// The environment takes a name or a number, and refuses anything else.
TEST(fakecam_open_env, names_numbers_and_nonsense)
{
	const std::pair<const char *, int> good[] = {{"EACCES", EACCES}, {"13", 13}, {"EPERM", EPERM}};
	for (const auto &[text, value] : good) {
		setenv("FAKECAM_OPEN_ERRNO", text, 1);
		fakecam_config c;
		EXPECT_EQ(fakecam_config_from_env(&c), 0) << text;
		EXPECT_EQ(c.open_errno, value) << text;
	}
	setenv("FAKECAM_OPEN_ERRNO", "ENOTANERRNO", 1);
	fakecam_config c;
	EXPECT_EQ(fakecam_config_from_env(&c), -EINVAL);
	EXPECT_EQ(c.open_errno, 0);
	unsetenv("FAKECAM_OPEN_ERRNO");
}

} // namespace
