<?php
// Look-alike: SplTempFileObject building a CSV in memory.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$t = new SplTempFileObject();
$t->fputcsv(['a', 'b']);
$t->fwrite("c,d\n");
echo "BENIGN-OK\n";
