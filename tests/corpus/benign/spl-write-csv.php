<?php
// Look-alike: SplFileObject exporting a CSV file.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$O/export.csv", 'w');
$f->fputcsv(['id', 'name']);
$f->fputcsv([1, '<?php not code']);
$f->fwrite("2,plain\n");
echo "BENIGN-OK\n";
