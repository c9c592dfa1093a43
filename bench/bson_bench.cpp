// Walking a typical reply document through bson:: against bare libbson iteration over the same
// bytes, the entry check against libbson's bson_validate, and the one-line JSON text against
// libbson's legacy writer.
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"

namespace {

// 50 mixed scalar fields and "C", 1000 rows of time, prices, volumes and a code.
const bson::BSONObj& replyDocument() {
  // Built once, on the first call, by the lambda; each benchmark calls this before its timed loop,
  // so building the document is never timed and every benchmark reads the same bytes.
  static const bson::BSONObj doc = [] {
    bson::BSONObjBuilder b;
    for (int i = 0; i < 50; ++i) {
      const std::string name = "field" + std::to_string(i);
      // i % 5 cycles through int, long, double, string and bool, ten fields of each; in the bool
      // case i is 4, 9, 14, ..., so i % 2 == 0 gives true for 4, 14, 24, 34, 44 and false for the
      // other five.
      switch (i % 5) {
        case 0:
          b.append(name, i);
          break;
        case 1:
          // The constant lies past the 32-bit range and is written as a long, so this field takes
          // the long overload of append.
          b.append(name, 1000000000000L + i);
          break;
        case 2:
          b.append(name, i * 0.25);
          break;
        case 3:
          b.append(name, "value " + std::to_string(i));
          break;
        default:
          b.append(name, i % 2 == 0);
          break;
      }
    }
    {
      // The braces end rows before b.obj() below, so the array builder is done with b's buffer
      // before the object is taken.
      bson::BSONArrayBuilder rows(b.subarrayStart("C"));
      for (int r = 0; r < 1000; ++r) {
        // Each row builder writes into the array through subobjStart and ends with its loop
        // iteration; the array's index keys are supplied by rows.
        bson::BSONObjBuilder row(rows.subobjStart());
        // Times step by 60000 ms (one minute) from 1700000000000, all in 64-bit arithmetic.
        row.append("G", 1700000000000L + r * 60000L);
        row.append("0", 10.5 + r).append("1", 10.7 + r).append("2", 10.1 + r).append("3", 10.6 + r);
        // 123456789L * r reaches about 1.23e11 at r = 999, so it needs the 64-bit operand.
        row.append("4", 1000 + r).append("5", 123456789L * r).append("6", "600000.SH");
      }
    }
    return b.obj();
  }();
  return doc;
}

// Both walks fill this same shape: a sum of every numeric and bool value, and a count of string
// bytes.
struct Totals {
  double numbers = 0;
  std::size_t textBytes = 0;
};

// Recursive walk in which nested objects and arrays add into the same Totals; types without a case
// are passed over, on both sides alike.
void sumOurs(const bson::BSONObj& obj, Totals& t) {
  for (const bson::BSONElement& e : obj) {
    switch (e.type()) {
      case bson::NumberDouble:
        t.numbers += e.Double();
        break;
      case bson::NumberInt:
        t.numbers += e.Int();
        break;
      case bson::NumberLong:
        t.numbers += static_cast<double>(e.Long());
        break;
      case bson::Bool:
        t.numbers += e.Bool() ? 1 : 0;
        break;
      case bson::String:
        // valuestrsize counts the terminating NUL and bson_iter_utf8 reports the length without
        // it, so subtracting 1 makes the two text totals match.
        t.textBytes += static_cast<std::size_t>(e.valuestrsize() - 1);
        break;
      case bson::Object:
      case bson::Array:
        sumOurs(e.Obj(), t);
        break;
      default:
        break;
    }
  }
}

// The libbson counterpart of sumOurs, with the same cases, so the two Totals can be compared.
void sumLibbson(bson_iter_t* it, Totals& t) {
  while (bson_iter_next(it)) {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOUBLE:
        t.numbers += bson_iter_double(it);
        break;
      case BSON_TYPE_INT32:
        t.numbers += bson_iter_int32(it);
        break;
      case BSON_TYPE_INT64:
        t.numbers += static_cast<double>(bson_iter_int64(it));
        break;
      case BSON_TYPE_BOOL:
        t.numbers += bson_iter_bool(it) ? 1 : 0;
        break;
      case BSON_TYPE_UTF8: {
        std::uint32_t len = 0;
        bson_iter_utf8(it, &len);
        t.textBytes += len;
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        // If bson_iter_recurse cannot open the child, the child adds nothing.
        if (bson_iter_recurse(it, &child)) sumLibbson(&child, t);
        break;
      }
      default:
        break;
    }
  }
}

// Both walks report their totals, which must agree for the comparison to be fair.
void report(benchmark::State& state, const Totals& t, int docSize) {
  // Bytes processed are iterations times the whole document size, so the figure is the throughput
  // of full-document walks.
  state.SetBytesProcessed(state.iterations() * docSize);
  state.counters["numbers"] = t.numbers;
  state.counters["text"] = static_cast<double>(t.textBytes);
}

void BM_IterateBsonKit(benchmark::State& state) {
  const bson::BSONObj& doc = replyDocument();
  Totals t;
  for (auto _ : state) {
    // Reset on each pass, so that the reported totals are those of one walk and not the sum over
    // all iterations.
    t = Totals();
    sumOurs(doc, t);
    benchmark::DoNotOptimize(t);
  }
  // t holds the totals of the last iteration.
  report(state, t, doc.objsize());
}

void BM_IterateLibbson(benchmark::State& state) {
  const bson::BSONObj& doc = replyDocument();
  Totals t;
  for (auto _ : state) {
    t = Totals();
    bson_iter_t it;
    // The iterator reads doc's own buffer directly, so both walks cover the same bytes and neither
    // side pays for a copy.
    bson_iter_init_from_data(&it, reinterpret_cast<const std::uint8_t*>(doc.objdata()),
                             static_cast<std::size_t>(doc.objsize()));
    sumLibbson(&it, t);
    benchmark::DoNotOptimize(t);
  }
  report(state, t, doc.objsize());
}

void BM_ValidateBsonKit(benchmark::State& state) {
  const bson::BSONObj& doc = replyDocument();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bson::BSONObj::isValid(doc.objdata(), doc.objsize()));
  }
  state.SetBytesProcessed(state.iterations() * doc.objsize());
}

void BM_ValidateLibbson(benchmark::State& state) {
  const bson::BSONObj& doc = replyDocument();
  for (auto _ : state) {
    bson_t b;
    // bson_init_static wraps the existing bytes without allocating, so only the validation is
    // timed.
    bson_init_static(&b, reinterpret_cast<const std::uint8_t*>(doc.objdata()),
                     static_cast<std::size_t>(doc.objsize()));
    // BSON_VALIDATE_NONE asks only for the structural checks, with no optional extra checks.
    benchmark::DoNotOptimize(bson_validate(&b, BSON_VALIDATE_NONE, nullptr));
  }
  state.SetBytesProcessed(state.iterations() * doc.objsize());
}

void BM_JsonBsonKit(benchmark::State& state) {
  const bson::BSONObj& doc = replyDocument();
  std::size_t length = 0;
  for (auto _ : state) {
    // Each pass builds a new string, so its allocation and release count toward the time, as
    // bson_free does on the libbson side.
    const std::string text = doc.jsonString();
    length = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * doc.objsize());
  // The character count of the last output, for comparing the size of the two JSON texts.
  state.counters["chars"] = static_cast<double>(length);
}

void BM_JsonLibbson(benchmark::State& state) {
  const bson::BSONObj& doc = replyDocument();
  std::size_t length = 0;
  for (auto _ : state) {
    bson_t b;
    bson_init_static(&b, reinterpret_cast<const std::uint8_t*>(doc.objdata()),
                     static_cast<std::size_t>(doc.objsize()));
    // The legacy writer is the baseline, deprecated or not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    char* text = bson_as_json(&b, &length);
#pragma GCC diagnostic pop
    // Without this the compiler could drop the conversion whose result is otherwise only freed.
    benchmark::DoNotOptimize(text);
    // The text is allocated by libbson on every call and must be released with bson_free.
    bson_free(text);
  }
  state.SetBytesProcessed(state.iterations() * doc.objsize());
  state.counters["chars"] = static_cast<double>(length);
}

}  // namespace

// Benchmarks run in the order they are registered here.
BENCHMARK(BM_IterateBsonKit);
BENCHMARK(BM_IterateLibbson);
BENCHMARK(BM_ValidateBsonKit);
BENCHMARK(BM_ValidateLibbson);
BENCHMARK(BM_JsonBsonKit);
BENCHMARK(BM_JsonLibbson);

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
