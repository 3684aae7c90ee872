// The real file layer on real files in a scratch directory.
#include "dos_calls.h"
#include "file_replacement.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FileLayerTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/hoardix-layer.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/HOARDIX.CFG";
	}

	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(std::system(cmd.c_str()), 0);
	}

	static void Put(const std::string &file, const std::string &content)
	{
		std::ofstream(file, std::ios::binary) << content;
	}

	static std::string Get(const std::string &file)
	{
		std::ifstream in(file, std::ios::binary);
		std::ostringstream s;
		s << in.rdbuf();
		return s.str();
	}

	int Entries() const
	{
		int n = 0;
		DIR *d = opendir(dir.c_str());
		while (dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
		return n;
	}

	APIRET OpenForReading(HFILE *hf) const
	{
		ULONG action = 0;
		return DosOpen(
		        path.c_str(), hf, &action, 0, FILE_NORMAL,
		        OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
		        OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr);
	}

	APIRET OpenForReplacing(HFILE *hf) const
	{
		ULONG action = 0;
		return DosOpen(path.c_str(), hf, &action, 0, FILE_NORMAL,
		               OPEN_ACTION_CREATE_IF_NEW |
		                       OPEN_ACTION_REPLACE_IF_EXISTS,
		               OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE,
		               nullptr);
	}

	std::string dir;
	std::string path;
};

TEST_F(FileLayerTest, ReadsByteByByteAndReportsTheEnd)
{
	Put(path, "AB");
	HFILE hf = 0;
	ASSERT_EQ(OpenForReading(&hf), NO_ERROR);
	char c = 0;
	ULONG got = 9;
	std::string seen;
	while (DosRead(hf, &c, 1, &got) == NO_ERROR && got == 1)
		seen += c;
	EXPECT_EQ(seen, "AB");
	EXPECT_EQ(got, 0u);
	EXPECT_EQ(DosClose(hf), NO_ERROR);
}

TEST_F(FileLayerTest, ReadingNeverCreates)
{
	HFILE hf = 0;
	EXPECT_EQ(OpenForReading(&hf), ERROR_FILE_NOT_FOUND);
	EXPECT_EQ(Entries(), 0);
}

TEST_F(FileLayerTest, OldContentStaysUntilTheClose)
{
	Put(path, "legacy");
	HFILE hf = 0;
	ASSERT_EQ(OpenForReplacing(&hf), NO_ERROR);
	ULONG written = 0;
	ASSERT_EQ(DosWrite(hf, "labelled", 8, &written), NO_ERROR);
	EXPECT_EQ(written, 8u);
	EXPECT_EQ(Get(path), "legacy");
	HFILE other = 0;
	EXPECT_NE(OpenForReading(&other), NO_ERROR);
	EXPECT_STREQ(FailureReason(), "locked by another process");
	ASSERT_EQ(DosClose(hf), NO_ERROR);
	EXPECT_EQ(Get(path), "labelled");
	EXPECT_EQ(Get(path + ".bak"), "legacy");
	EXPECT_EQ(Entries(), 2);
}

TEST_F(FileLayerTest, AFailedWriteLeavesTheFileAndNothingBesideIt)
{
	Put(path, "legacy");
	HFILE hf = 0;
	ASSERT_EQ(OpenForReplacing(&hf), NO_ERROR);
	// More than a replacement holds: the write fails, and so the close.
	static const char kBig[kMaxReplacementBytes + 1] = {};
	ULONG written = 0;
	EXPECT_EQ(DosWrite(hf, kBig, sizeof kBig, &written), ERROR_WRITE_FAULT);
	EXPECT_EQ(DosClose(hf), ERROR_WRITE_FAULT);
	EXPECT_STREQ(FailureReason(), "the new content is too long");
	EXPECT_EQ(Get(path), "legacy");
	EXPECT_EQ(Entries(), 1);
}

TEST_F(FileLayerTest, ReadingGoesBackToTheStart)
{
	Put(path, "ABC");
	HFILE hf = 0;
	ASSERT_EQ(OpenForReading(&hf), NO_ERROR);
	char buf[4] = {};
	ULONG got = 0;
	ULONG at = 9;
	ASSERT_EQ(DosRead(hf, buf, 2, &got), NO_ERROR);
	ASSERT_EQ(DosSetFilePtr(hf, 0, FILE_BEGIN, &at), NO_ERROR);
	EXPECT_EQ(at, 0u);
	ASSERT_EQ(DosRead(hf, buf, 3, &got), NO_ERROR);
	EXPECT_STREQ(buf, "ABC");
	EXPECT_EQ(DosClose(hf), NO_ERROR);
}

// The conversion reads the file first, and a missing one is never made:
// a replacement of a name that leads nowhere is refused, and nothing is
// created, whether the name appears later or not.
TEST_F(FileLayerTest, AMissingFileIsNotCreated)
{
	HFILE hf = 0;
	EXPECT_EQ(OpenForReplacing(&hf), ERROR_OPEN_FAILED);
	EXPECT_STREQ(FailureReason(), "No such file or directory");
	EXPECT_EQ(Entries(), 0);
}

// Read, then removed by someone else: a file made now would undo that.
TEST_F(FileLayerTest, AFileRemovedAfterItWasReadIsNotMadeAgain)
{
	Put(path, "legacy");
	HFILE hf = 0;
	ASSERT_EQ(OpenForReading(&hf), NO_ERROR);
	ASSERT_EQ(DosClose(hf), NO_ERROR);
	ASSERT_EQ(unlink(path.c_str()), 0);
	EXPECT_NE(OpenForReplacing(&hf), NO_ERROR);
	EXPECT_STREQ(FailureReason(),
	             "removed by another program while it was converted");
	EXPECT_EQ(Entries(), 0);
}

// Read, then rewritten in place by a program that takes no lock: the same
// file, the same length, other bytes. Found at the commit.
TEST_F(FileLayerTest, AChangeSinceTheReadIsFoundByItsBytes)
{
	Put(path, "legacy");
	HFILE hf = 0;
	char buf[16] = {};
	ULONG got = 0;
	ASSERT_EQ(OpenForReading(&hf), NO_ERROR);
	ASSERT_EQ(DosRead(hf, buf, sizeof buf, &got), NO_ERROR);
	ASSERT_EQ(DosClose(hf), NO_ERROR);
	ASSERT_EQ(OpenForReplacing(&hf), NO_ERROR);
	Put(path, "LEGACY");
	ULONG written = 0;
	ASSERT_EQ(DosWrite(hf, "labelled", 8, &written), NO_ERROR);
	EXPECT_EQ(DosClose(hf), ERROR_WRITE_FAULT);
	EXPECT_STREQ(FailureReason(),
	             "changed by another program while it was converted");
	EXPECT_EQ(Get(path), "LEGACY");
	EXPECT_EQ(Entries(), 1);
}

TEST_F(FileLayerTest, BadHandlesAndFlagsAreRefused)
{
	char c = 0;
	ULONG n = 0;
	EXPECT_EQ(DosRead(0, &c, 1, &n), ERROR_INVALID_HANDLE);
	EXPECT_EQ(DosWrite(99, &c, 1, &n), ERROR_INVALID_HANDLE);
	EXPECT_EQ(DosClose(3), ERROR_INVALID_HANDLE);
	HFILE hf = 0;
	ULONG action = 0;
	// Only the two opens the conversion makes are known.
	EXPECT_EQ(DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL,
	                  OPEN_ACTION_REPLACE_IF_EXISTS, OPEN_ACCESS_READONLY,
	                  nullptr),
	          ERROR_INVALID_PARAMETER);
	EXPECT_EQ(DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL,
	                  OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READWRITE,
	                  nullptr),
	          ERROR_INVALID_PARAMETER);
	// A handle open for reading takes no writes, and the reverse.
	Put(path, "x");
	ASSERT_EQ(OpenForReading(&hf), NO_ERROR);
	EXPECT_EQ(DosWrite(hf, &c, 1, &n), ERROR_INVALID_HANDLE);
	EXPECT_EQ(DosClose(hf), NO_ERROR);
}

} // namespace
