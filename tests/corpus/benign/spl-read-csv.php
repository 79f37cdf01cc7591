<?php
// Look-alike: SplFileObject reading a CSV file line by line.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/prices.csv", "name,price\nwidget,3\n");
$f = new SplFileObject("$O/prices.csv");
$f->setFlags(SplFileObject::READ_CSV | SplFileObject::SKIP_EMPTY);
foreach ($f as $row) {}
echo "BENIGN-OK\n";
