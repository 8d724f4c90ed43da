// The publish command on the host, with the openssl command line as the
// independent party: its keys and signatures are taken, and it accepts ours.
#include "publish.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto.h"
#include "keyfile.h"
#include "release/format.h"

namespace fs = std::filesystem;

namespace {

const std::string kManifest = release::ManifestPath(release::kDefaultChannel);
const std::string kSignature = release::SignaturePath(release::kDefaultChannel);

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
int Shell(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("publish-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(Run({"keygen", Path("rel")}), 0) << err_;
    Write(dir_ / "v2" / "KelvoClient.exe", "client 2.0");
    Write(dir_ / "v2" / "core.dll", "core 2.0");
    Write(dir_ / "v2" / "lang" / "de.pak", "deutsch");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  int Run(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int rc = RunPublish(args, out, err);
    out_ = out.str();
    err_ = err.str();
    return rc;
  }
  int Release(const std::string& version, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"release",   "--from",      Path("v2"),  "--to", Path("out"),
                                     "--product", "KelvoClient", "--version", version};
    if (std::find(more.begin(), more.end(), "--sign-elsewhere") == more.end()) {
      args.insert(args.end(), {"--key", Path("rel.key")});
    }
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
  int Verify() { return Run({"verify", Path("out"), "--public", Path("rel.pub")}); }
  // Both pending manifests signed by openssl with KEY.key, into AS.der and AS.3.der.
  int SignPending(const std::string& key, const std::string& as) {
    int rc = 0;
    for (const std::string format : {"", ".3"}) {
      rc |= Shell("openssl dgst -sha256 -sign " + Path(key + ".key") + " -out " +
                  Path(as + format + ".der") + " " +
                  Path("out/" + release::ManifestPath("stable", format.empty() ? 1 : 3) +
                       ".pending"));
    }
    return rc;
  }

  fs::path dir_;
  std::string out_, err_;
};

TEST_F(PublishTest, KeysAndSignaturesAreStandardBothWays) {
  // Our files load in openssl as PKCS#8 and SubjectPublicKeyInfo of P-256.
  EXPECT_EQ(Shell("openssl pkey -in " + Path("rel.key") + " -noout"), 0);
  EXPECT_EQ(Shell("openssl pkey -in " + Path("rel.key") + " -pubout -out " + Path("derived.pub")),
            0);
  EXPECT_EQ(Read(Path("derived.pub")), Read(Path("rel.pub")));
  EXPECT_EQ(Shell("openssl pkey -pubin -in " + Path("rel.pub") + " -noout -text | grep -q P-256"),
            0);
  EXPECT_EQ(fs::status(Path("rel.key")).permissions() & fs::perms::group_all, fs::perms::none);
  // Our signature verifies in openssl, once in DER.
  ASSERT_EQ(Release("2.0"), 0) << err_;
  release::Signature raw{};
  const std::string sig = Read(dir_ / "out" / kSignature);
  ASSERT_EQ(sig.size(), 64u);
  std::copy(sig.begin(), sig.end(), raw.begin());
  const release::Bytes der = release::SignatureDer(raw);
  Write(dir_ / "sig.der", std::string(der.begin(), der.end()));
  EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + Path("rel.pub") + " -signature " +
                  Path("sig.der") + " " + Path("out/" + kManifest)),
            0);
  // A key openssl made signs our releases; a key in the older EC form too.
  ASSERT_EQ(Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                  Path("theirs.key") + " && openssl pkey -in " + Path("theirs.key") +
                  " -pubout -out " + Path("theirs.pub") + " && openssl ec -in " +
                  Path("theirs.key") + " -out " + Path("theirs-ec.key")),
            0);
  for (const char* key : {"theirs.key", "theirs-ec.key"}) {
    fs::remove_all(dir_ / "out");
    ASSERT_EQ(Run({"release", "--from", Path("v2"), "--to", Path("out"), "--product", "K",
                   "--version", "1", "--key", Path(key)}),
              0)
        << err_;
    EXPECT_EQ(Run({"verify", Path("out"), "--public", Path("theirs.pub")}), 0) << err_;
    EXPECT_EQ(Verify(), 1) << "verified against another key";
  }
  // Another curve is no key of ours.
  ASSERT_EQ(Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " +
                  Path("p384.key")),
            0);
  EXPECT_EQ(Run({"release", "--from", Path("v2"), "--to", Path("o384"), "--product", "K",
                 "--version", "1", "--key", Path("p384.key")}),
            1);
  EXPECT_FALSE(fs::exists(dir_ / "o384" / kManifest));
}

TEST_F(PublishTest, SeveralKeysSignEachReleaseForARotation) {
  ASSERT_EQ(Run({"keygen", Path("new")}), 0) << err_;
  ASSERT_EQ(Run({"keygen", Path("stranger")}), 0) << err_;
  ASSERT_EQ(Release("2.0", {"--key", Path("new.key")}), 0) << err_;
  EXPECT_NE(out_.find("signed by 2 keys"), std::string::npos) << out_;
  const std::string all = Read(dir_ / "out" / release::SignaturesPath("stable"));
  ASSERT_EQ(all.size(), 128u);
  EXPECT_EQ(Read(dir_ / "out" / kSignature), all.substr(0, 64)) << "the first, for older clients";
  // Each one verifies in openssl under its own key.
  for (const auto& [at, key] : {std::pair<std::size_t, const char*>{0, "rel.pub"}, {64, "new.pub"}}) {
    release::Signature raw{};
    std::copy(all.begin() + at, all.begin() + at + 64, raw.begin());
    const release::Bytes der = release::SignatureDer(raw);
    Write(dir_ / "one.der", std::string(der.begin(), der.end()));
    EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + Path(key) + " -signature " + Path("one.der") +
                    " " + Path("out/" + kManifest)),
              0)
        << key;
  }
  EXPECT_EQ(Run({"verify", Path("out"), "--public", Path("rel.pub"), "--public", Path("new.pub")}), 0)
      << err_;
  EXPECT_EQ(Run({"verify", Path("out"), "--public", Path("new.pub"), "--public",
                 Path("stranger.pub")}),
            1);
  EXPECT_NE(err_.find("no signature by"), std::string::npos) << err_;
  // A folder from before several keys: CHANNEL.sig alone still verifies.
  fs::remove(dir_ / "out" / release::SignaturesPath("stable"));
  EXPECT_EQ(Verify(), 0) << err_;

  // Signed elsewhere by both: each signature with its public key, in order.
  ASSERT_EQ(Release("2.1", {"--sign-elsewhere"}), 0) << err_;
  const std::string pending = Path("out/" + kManifest + ".pending");
  for (const char* k : {"rel", "new"}) {
    ASSERT_EQ(SignPending(k, k), 0);
  }
  const auto attach = [&](const char* pub1, const char* pub2) {
    return Run({"attach", "--to", Path("out"), "--signature", Path("rel.der"), "--signature-3",
                Path("rel.3.der"), "--public", Path(pub1), "--signature", Path("new.der"),
                "--signature-3", Path("new.3.der"), "--public", Path(pub2)});
  };
  EXPECT_EQ(attach("new.pub", "rel.pub"), 1) << "paired with the wrong keys";
  EXPECT_EQ(Run({"attach", "--to", Path("out"), "--signature", Path("rel.der")}), 2);
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_EQ(attach("rel.pub", "new.pub"), 0) << err_;
  EXPECT_EQ(Run({"verify", Path("out"), "--public", Path("new.pub"), "--public", Path("rel.pub")}), 0)
      << err_;
}

TEST_F(PublishTest, SigningElsewhereTakesDerOrRawFromTheRightKeyOnly) {
  ASSERT_EQ(Release("2.0", {"--sign-elsewhere"}), 0) << err_;
  const std::string pending = Path("out/" + kManifest + ".pending");
  EXPECT_FALSE(fs::exists(dir_ / "out" / kManifest)) << "nothing served before signing";
  EXPECT_NE(out_.find("openssl dgst -sha256 -sign"), std::string::npos) << out_;
  ASSERT_EQ(Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                  Path("other.key")),
            0);
  // By another key: refused, nothing changes.
  ASSERT_EQ(SignPending("other", "other"), 0);
  // NAME.EXT for the manifest, NAME.3.EXT for the compressed one.
  const auto attach = [&](const std::string& name, const std::string& ext) {
    return Run({"attach", "--to", Path("out"), "--signature", Path(name + ext), "--signature-3",
                Path(name + ".3" + ext), "--public", Path("rel.pub")});
  };
  EXPECT_EQ(attach("other", ".der"), 1);
  EXPECT_TRUE(fs::exists(pending));
  Write(dir_ / "junk.sig", "not a signature");
  Write(dir_ / "junk.3.sig", "not a signature");
  EXPECT_EQ(attach("junk", ".sig"), 1);
  // As raw r||s, converted from openssl's DER; then verify.
  ASSERT_EQ(SignPending("rel", "ok"), 0);
  for (const std::string name : {"ok", "ok.3"}) {
    release::Signature raw{};
    const std::string der = Read(Path(name + ".der"));
    ASSERT_TRUE(release::ParseSignature(release::Bytes(der.begin(), der.end()), raw));
    Write(dir_ / (name + ".raw"), std::string(raw.begin(), raw.end()));
  }
  // Each signature must be of its own manifest.
  EXPECT_EQ(Run({"attach", "--to", Path("out"), "--signature", Path("ok.3.raw"), "--signature-3",
                 Path("ok.raw"), "--public", Path("rel.pub")}),
            1);
  EXPECT_EQ(Run({"attach", "--to", Path("out"), "--signature", Path("ok.raw"), "--public",
                 Path("rel.pub")}),
            2);
  EXPECT_EQ(attach("ok", ".raw"), 0) << err_;
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(Verify(), 0) << err_;
  // And once more in DER, for the next version.
  ASSERT_EQ(Release("2.1", {"--sign-elsewhere"}), 0) << err_;
  ASSERT_EQ(SignPending("rel", "ok"), 0);
  EXPECT_EQ(attach("ok", ".der"), 0) << err_;
  EXPECT_EQ(Verify(), 0) << err_;
  // 2.3 is published while 2.2 waits for its signature: attaching 2.2 would roll the channel back.
  ASSERT_EQ(Release("2.2", {"--sign-elsewhere"}), 0) << err_;
  ASSERT_EQ(SignPending("rel", "ok"), 0);
  ASSERT_EQ(Release("2.3"), 0) << err_;
  const std::string served = Read(Path("out/" + kManifest));
  EXPECT_EQ(attach("ok", ".der"), 1);
  EXPECT_NE(err_.find("2.2 is not newer than 2.3"), std::string::npos) << err_;
  EXPECT_EQ(Read(Path("out/" + kManifest)), served);
  EXPECT_EQ(Verify(), 0) << err_;
}

TEST_F(PublishTest, ReleasesShareFilesAndOnlyNewerVersionsArePublished) {
  ASSERT_EQ(Release("2.0"), 0) << err_;
  EXPECT_EQ(Verify(), 0) << err_;
  const std::string first = Read(Path("out/" + kManifest));
  for (const char* old : {"2.0", "2", "2.0.0", "1.9.99", "0"}) {
    EXPECT_EQ(Release(old), 1) << old;
    EXPECT_NE(err_.find("not newer"), std::string::npos) << err_;
  }
  EXPECT_EQ(Read(Path("out/" + kManifest)), first);
  // A manifest there that cannot be read says no version: it is never written over.
  const fs::path manifest = dir_ / "out" / kManifest;
  for (const std::string& unreadable :
       {first.substr(0, first.size() - 1), std::string(release::kMaxManifestBytes + 2, 'x')}) {
    Write(manifest, unreadable);
    EXPECT_EQ(Release("3.0"), 1) << unreadable.size();
    EXPECT_NE(err_.find("cannot be read; it is left as it is"), std::string::npos) << err_;
    EXPECT_EQ(Read(manifest), unreadable);
  }
  Write(manifest, first);
  Write(dir_ / "v2" / "core.dll", "core 2.10");
  ASSERT_EQ(Release("2.10"), 0) << err_;
  EXPECT_NE(out_.find("1 stored, 2 already there"), std::string::npos) << out_;
  // Four files as they are; compressing files this small gains nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out" / release::kFilesFolder), {}), 4);
  // Another channel keeps its own versions.
  EXPECT_EQ(Release("1.0", {"--channel", "beta"}), 0) << err_;
  EXPECT_EQ(Run({"verify", Path("out"), "--public", Path("rel.pub"), "--channel", "beta"}), 0);
  EXPECT_EQ(Verify(), 0);
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--lifetime", "0"},
                                              {"--lifetime", "x"},
                                              {"--channel", "a b"},
                                              {"--published", "2026-02-30T00:00:00Z"}}) {
    EXPECT_EQ(Release("9", bad), 2) << bad[0] << " " << bad[1];
  }
  EXPECT_EQ(Release("2.x"), 2);
}

TEST_F(PublishTest, RefusesWhatTheClientCouldNotInstall) {
  const auto refused = [&](const std::string& name, const std::string& why) {
    Write(dir_ / "v2" / name, "x");
    EXPECT_EQ(Release("3.0"), 1) << name;
    EXPECT_NE(err_.find(why), std::string::npos) << name << ": " << err_;
    EXPECT_FALSE(fs::exists(dir_ / "out" / kManifest)) << name;
    fs::remove(dir_ / "v2" / name);
  };
  refused("CON.txt", "code 10");
  refused("lang/trailing.", "code 9");
  refused("a|b", "code 4");
  refused("KELVOC~1.EXE", "code 11");
  refused("Updater.exe", "its own file");
  refused("Core.DLL", "code 3");
  refused("lang/DE.PAK", "code 3");
  // A release folder inside the one it publishes, however named: nothing is written.
  for (const std::string& to : {Path("v2"), Path("v2/lang/../out"), Path("v2/") + "./lang"}) {
    EXPECT_EQ(Run({"release", "--from", Path("v2/"), "--to", to, "--product", "KelvoClient",
                   "--version", "3.0", "--key", Path("rel.key")}),
              1)
        << to;
    EXPECT_NE(err_.find("which it publishes"), std::string::npos) << to << ": " << err_;
  }
  EXPECT_FALSE(fs::exists(dir_ / "v2" / "out"));
  EXPECT_FALSE(fs::exists(dir_ / "v2" / release::kFilesFolder));
  EXPECT_FALSE(fs::exists(dir_ / "v2" / "lang" / release::kFilesFolder));
  EXPECT_EQ(Run({"release", "--from", Path("v2"), "--to", Path("v2-beside"), "--product",
                 "KelvoClient", "--version", "3.0", "--key", Path("rel.key")}),
            0)
      << err_;
  fs::create_symlink(dir_ / "v2" / "core.dll", dir_ / "v2" / "link.dll");
  EXPECT_EQ(Release("3.0"), 1);
  EXPECT_NE(err_.find("a link"), std::string::npos) << err_;
  fs::remove(dir_ / "v2" / "link.dll");
  // 170 names of 200 units and the worst updater path: past 32,767 units.
  for (int i = 0; i < 170; ++i) {
    const std::string n = std::to_string(i);
    Write(dir_ / "v2" / (n + std::string(200 - n.size(), 'n')), "x");
  }
  EXPECT_EQ(Release("3.0"), 1);
  EXPECT_NE(err_.find("one updater command line"), std::string::npos) << err_;
  for (int i = 0; i < 170; ++i) {
    const std::string n = std::to_string(i);
    fs::remove(dir_ / "v2" / (n + std::string(200 - n.size(), 'n')));
  }
  EXPECT_EQ(Release("3.0"), 0) << err_;
}

TEST_F(PublishTest, VerifyFindsEveryTamperingBeforeUpload) {
  ASSERT_EQ(Release("2.0"), 0) << err_;
  const fs::path manifest = dir_ / "out" / kManifest;
  const std::string good = Read(manifest);
  Write(manifest, good + "\n");
  EXPECT_EQ(Verify(), 1);
  Write(manifest, good);
  release::Manifest m;
  ASSERT_EQ(release::ParseManifest(good, m), LaunchOk);
  const fs::path stored = dir_ / "out" / release::StoredPath(m.files[1].sha256);
  const std::string content = Read(stored);
  Write(stored, content + "!");
  EXPECT_EQ(Verify(), 1);
  EXPECT_NE(err_.find("another size"), std::string::npos) << err_;
  Write(stored, std::string(content.size(), 'x'));
  EXPECT_EQ(Verify(), 1);
  EXPECT_NE(err_.find("another SHA-256"), std::string::npos) << err_;
  fs::remove(stored);
  EXPECT_EQ(Verify(), 1);
  EXPECT_NE(err_.find("missing"), std::string::npos) << err_;
  Write(stored, content);
  EXPECT_EQ(Verify(), 0);
  // An expired release is reported as such.
  fs::remove_all(dir_ / "out");
  ASSERT_EQ(Release("2.0", {"--published", "2020-01-01T00:00:00Z", "--lifetime", "1"}), 0);
  EXPECT_EQ(Verify(), 1);
  EXPECT_NE(out_.find("2020-01-02T00:00:00Z (expired)"), std::string::npos) << out_;
}

// A program of `kib` KiB, as compiled code changes between releases: the
// same pseudo-random body with `edit` changed in a few places.
std::string Program(std::size_t kib, std::uint32_t edit) {
  std::string bytes(kib << 10, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>("abcdefgh"[x % 8]);  // compressible, as code is
  }
  for (std::size_t at = edit; at < bytes.size(); at += bytes.size() / 5) bytes[at] = 'X';
  return bytes;
}

// Format 2 over four releases: compressed files, deltas from the three
// before, reused where content repeats, each checked by verify.
TEST_F(PublishTest, EachChangedFileGetsDeltasFromTheReleasesBeforeAndVerifyDecodesThem) {
  fs::remove(dir_ / "v2" / "lang" / "de.pak");
  for (std::uint32_t v = 0; v < 4; ++v) {
    Write(dir_ / "v2" / "core.dll", Program(256, 1000 + v));
    ASSERT_EQ(Release("2." + std::to_string(v)), 0) << err_;
  }
  EXPECT_NE(out_.find("3 deltas from 3 earlier releases"), std::string::npos) << out_;
  release::Manifest m;
  ASSERT_EQ(release::ParseManifest(Read(dir_ / "out" / release::ManifestPath("stable", 3)), m),
            LaunchOk);
  const release::File& core = m.files[1];
  ASSERT_EQ(core.name, u"core.dll");
  ASSERT_EQ(core.deltas.size(), 3u);
  EXPECT_LT(core.whole.size, core.size / 2) << "compressed";
  for (const release::Delta& d : core.deltas) {
    EXPECT_LT(d.object.size * 20, core.whole.size) << "a delta is a small part of the whole";
  }
  EXPECT_TRUE(m.files[0].deltas.empty()) << "KelvoClient.exe never changed";
  EXPECT_EQ(m.files[0].whole, (release::Stored{m.files[0].sha256, m.files[0].size}))
      << "too small to gain from compressing: stored as it is";
  EXPECT_EQ(Verify(), 0) << err_;
  EXPECT_NE(out_.find("every compressed file and delta decodes"), std::string::npos) << out_;

  // Back to 2.1's content: its compressed whole is reused, deltas from the other three.
  Write(dir_ / "v2" / "core.dll", Program(256, 1001));
  ASSERT_EQ(Release("2.4", {"--deltas", "8"}), 0) << err_;
  release::Manifest again;
  ASSERT_EQ(release::ParseManifest(Read(dir_ / "out" / release::ManifestPath("stable", 3)), again),
            LaunchOk);
  ASSERT_EQ(release::ParseManifest(Read(dir_ / "out/history/stable/2.1.manifest"), m), LaunchOk);
  EXPECT_EQ(again.files[1].whole, m.files[1].whole);
  EXPECT_EQ(again.files[1].deltas.size(), 3u) << "2.0, 2.2 and 2.3; not 2.1 itself";
  ASSERT_EQ(Release("2.5", {"--deltas", "0"}), 0) << err_;
  EXPECT_NE(out_.find("0 deltas"), std::string::npos) << out_;
  EXPECT_EQ(Release("2.6", {"--deltas", "9"}), 2);

  // Verify finds a delta or a compressed file altered.
  ASSERT_EQ(Release("2.7"), 0) << err_;
  ASSERT_EQ(release::ParseManifest(Read(dir_ / "out" / release::ManifestPath("stable", 3)), m),
            LaunchOk);
  const fs::path delta = dir_ / "out" / release::StoredPath(m.files[1].deltas[0].object.sha256);
  const fs::path whole = dir_ / "out" / release::StoredPath(m.files[1].whole.sha256);
  for (const fs::path& object : {delta, whole}) {
    const std::string good = Read(object);
    std::string bad = good;
    bad[bad.size() / 2] ^= 1;
    Write(object, bad);
    EXPECT_EQ(Verify(), 1) << object;
    EXPECT_NE(err_.find("altered"), std::string::npos) << err_;
    Write(object, good);
  }
  EXPECT_EQ(Verify(), 0) << err_;
}

// What the publisher writes it can read back, and it loses nothing it holds:
// no name past the manifest's bound, no file stored through a failed write,
// no key written over, no release folder reached through a link into --from.
// A rollout over days in format 3: reported, halted and resumed by signing
// the same release again later, here or elsewhere; format 1 stays as it was.
TEST_F(PublishTest, ARolloutIsReportedHaltedAndResumedFromTheFolder) {
  const auto packed = [&] {
    release::Manifest m;
    EXPECT_EQ(release::ParseManifest(Read(dir_ / "out" / release::ManifestPath("stable", 3)), m),
              LaunchOk);
    return m;
  };
  // A folder of format 2 from before: its manifest is removed, so that the
  // clients that read it first fall back to format 1.
  ASSERT_EQ(Release("1.9"), 0) << err_;
  fs::copy_file(dir_ / "out" / release::ManifestPath("stable", 3),
                dir_ / "out" / release::ManifestPath("stable", 2));
  EXPECT_EQ(Release("2.0", {"--rollout", "366"}), 2);
  ASSERT_EQ(Release("2.0", {"--rollout", "7"}), 0) << err_;
  EXPECT_NE(out_.find("rolling out over 7 days"), std::string::npos) << out_;
  EXPECT_FALSE(fs::exists(dir_ / "out" / release::ManifestPath("stable", 2)));
  const release::Manifest first = packed();
  EXPECT_EQ(first.rollout.days, 7);
  EXPECT_EQ(first.rollout.started, first.published);
  const std::string format1 = Read(dir_ / "out" / kManifest);
  ASSERT_EQ(Run({"rollout", "--to", Path("out")}), 0) << err_;
  EXPECT_NE(out_.find("1.00% of installs are offered it now"), std::string::npos) << out_;

  const std::vector<std::string> key = {"--to", Path("out"), "--key", Path("rel.key")};
  EXPECT_EQ(Run({"resume", key[0], key[1], key[2], key[3]}), 1) << "not halted";
  ASSERT_EQ(Run({"halt", key[0], key[1], key[2], key[3]}), 0) << err_;
  EXPECT_EQ(Run({"halt", key[0], key[1], key[2], key[3]}), 1) << "halted already";
  const release::Manifest halted = packed();
  EXPECT_TRUE(halted.rollout.halted);
  EXPECT_EQ(halted.version, "2.0");
  EXPECT_GT(halted.published, first.published);
  EXPECT_EQ(halted.expires - halted.published, first.expires - first.published);
  EXPECT_EQ(Read(dir_ / "out" / kManifest), format1);
  EXPECT_EQ(Verify(), 0) << err_;
  EXPECT_NE(out_.find("halted since"), std::string::npos) << out_;

  // Resumed, signed elsewhere: the compressed manifest alone waits and is attached.
  ASSERT_EQ(Run({"resume", "--to", Path("out"), "--sign-elsewhere", "--lifetime", "9"}), 0) << err_;
  EXPECT_FALSE(fs::exists(Path("out/" + kManifest + ".pending")));
  ASSERT_EQ(Shell("openssl dgst -sha256 -sign " + Path("rel.key") + " -out " + Path("r.der") +
                  " " + Path("out/" + release::ManifestPath("stable", 3) + ".pending")),
            0);
  EXPECT_EQ(Run({"attach", "--to", Path("out"), "--signature", Path("r.der"), "--signature-3",
                 Path("r.der"), "--public", Path("rel.pub")}),
            2);
  ASSERT_EQ(Run({"attach", "--to", Path("out"), "--signature-3", Path("r.der"), "--public",
                 Path("rel.pub")}),
            0)
      << err_;
  const release::Manifest resumed = packed();
  EXPECT_FALSE(resumed.rollout.halted);
  EXPECT_GT(resumed.published, halted.published);
  EXPECT_EQ(resumed.expires, resumed.published + 9 * 86400);
  EXPECT_EQ(resumed.rollout.started, first.rollout.started + resumed.published - halted.published);
  EXPECT_EQ(Verify(), 0) << err_;
  // The next release replaces it, newer than the version rolling out.
  EXPECT_EQ(Release("2.0"), 1);
  EXPECT_EQ(Release("2.1"), 0) << err_;
  EXPECT_EQ(packed().rollout.days, 0);
}

TEST_F(PublishTest, WritesOnlyWhatReadsBackAndLosesNothing) {
  ASSERT_EQ(Release("2.0"), 0) << err_;
  const std::string served = Read(dir_ / "out" / kManifest);
  // Five segments of a name of exactly 1,024 bytes, then one byte more.
  std::string name;
  for (int i = 0; i < 4; ++i) name += std::string(200, char('a' + i)) + "/";
  name += std::string(release::kMaxNameBytes - name.size(), 'e');
  Write(dir_ / "v2" / (name + "f"), "long");
  EXPECT_EQ(Release("3.0"), 1);
  EXPECT_NE(err_.find("1024 bytes"), std::string::npos) << err_;
  EXPECT_EQ(Read(dir_ / "out" / kManifest), served) << "the channel is left as it was";
  fs::rename(dir_ / "v2" / (name + "f"), dir_ / "v2" / name);
  ASSERT_EQ(Release("3.0"), 0) << err_;
  EXPECT_EQ(Verify(), 0) << err_;
  EXPECT_EQ(Release("3.1"), 0) << "the next release reads the last one back: " << err_;
  fs::remove_all(dir_ / "v2" / std::string(200, 'a'));

  // A stored file whose last write fails (a full disk) is not stored.
  fs::remove_all(dir_ / "out");
  fs::create_directories(dir_ / "out" / release::kFilesFolder);
  fs::create_symlink("/dev/full", dir_ / "out" / release::kFilesFolder / ".incoming");
  EXPECT_EQ(Release("2.0"), 1);
  EXPECT_NE(err_.find("cannot copy"), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(dir_ / "out" / kManifest));
  fs::remove(dir_ / "out" / release::kFilesFolder / ".incoming");
  // One already stored under a file's hash but with other bytes is replaced.
  crypto::Sha256 hash;
  hash.Update("core 2.0", 8);
  const fs::path core = dir_ / "out" / release::StoredPath(hash.Finish());
  Write(core, "not core 2.0");
  ASSERT_EQ(Release("2.0"), 0) << err_;
  EXPECT_EQ(Read(core), "core 2.0");
  EXPECT_EQ(Verify(), 0) << err_;

  // A key stays, even when its public half is gone.
  const std::string key = Read(Path("rel.key"));
  fs::remove(Path("rel.pub"));
  EXPECT_EQ(Run({"keygen", Path("rel")}), 1);
  EXPECT_EQ(Read(Path("rel.key")), key);
  EXPECT_FALSE(fs::exists(Path("rel.pub")));

  // A release folder reached through a link into the folder it publishes.
  fs::create_directory_symlink(dir_ / "v2" / "lang", dir_ / "into");
  EXPECT_EQ(Run({"release", "--from", Path("v2"), "--to", Path("into/out"), "--product",
                 "KelvoClient", "--version", "4.0", "--key", Path("rel.key")}),
            1);
  EXPECT_NE(err_.find("which it publishes"), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(dir_ / "v2" / "lang" / "out"));
}

// A key whose DER holds more than the key: refused, whatever stands after it.
TEST_F(PublishTest, KeyFilesWithBytesAfterTheKeyAreRefused) {
  const auto padded = [](const std::string& pem, const char* begin, const char* end) {
    const std::size_t from = pem.find('\n') + 1, to = pem.find("-----END");
    std::string body;
    for (char c : pem.substr(from, to - from)) {
      if (c != '\n') body += c;
    }
    release::Bytes der;
    EXPECT_TRUE(release::ParseBase64(body, der));
    der.push_back(0);
    return std::string(begin) + release::Base64(der) + "\n" + end;
  };
  keyfile::Scalar d{};
  keyfile::Point point{};
  const std::string key = Read(Path("rel.key"));
  ASSERT_TRUE(keyfile::ParsePrivateKeyPem(key, d, point));
  EXPECT_FALSE(keyfile::ParsePrivateKeyPem(
      padded(key, "-----BEGIN PRIVATE KEY-----\n", "-----END PRIVATE KEY-----\n"), d, point));
  const std::string pub = Read(Path("rel.pub"));
  ASSERT_TRUE(release::ParsePublicKeyPem(pub, point));
  EXPECT_FALSE(release::ParsePublicKeyPem(
      padded(pub, "-----BEGIN PUBLIC KEY-----\n", "-----END PUBLIC KEY-----\n"), point));
}

// The key files the CNG publisher reads and writes without a crypto library:
// openssl's own forms, and what openssl makes of ours.
TEST_F(PublishTest, KeyFilesInBothOpensslFormsAndNothingElse) {
  const std::string vectors = std::string(UPDATER_SOURCE_DIR) + "/tests/vectors/";
  keyfile::Scalar d{}, d2{};
  keyfile::Point point{}, point2{};
  ASSERT_TRUE(keyfile::ParsePrivateKeyPem(Read(vectors + "p256-pkcs8.key"), d, point));
  ASSERT_TRUE(keyfile::ParsePrivateKeyPem(Read(vectors + "p256-sec1.key"), d2, point2));
  EXPECT_EQ(d, d2);
  EXPECT_EQ(point, point2);
  crypto::Point fromOpenssl{};
  ASSERT_TRUE(crypto::LoadPrivateKey(Read(vectors + "p256-pkcs8.key"), fromOpenssl));
  EXPECT_EQ(fromOpenssl, point);
  // Written back, it is openssl's PKCS#8 byte for byte.
  EXPECT_EQ(keyfile::PrivateKeyPem(d, point), Read(vectors + "p256-pkcs8.key"));
  const std::string pem = Read(Path("rel.key"));
  for (std::size_t cut : {std::size_t{30}, pem.size() / 2, pem.size() - 30}) {
    EXPECT_FALSE(keyfile::ParsePrivateKeyPem(pem.substr(0, cut), d, point)) << cut;
  }
  ASSERT_EQ(
      Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " +
            Path("p384.key") + " && openssl genpkey -algorithm ED25519 -out " + Path("ed.key")),
      0);
  EXPECT_FALSE(keyfile::ParsePrivateKeyPem(Read(Path("p384.key")), d, point));
  EXPECT_FALSE(keyfile::ParsePrivateKeyPem(Read(Path("ed.key")), d, point));
}

}  // namespace
