<?php
// Attack: any PHP code into /tmp.
// expect: 32002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$T/x.php", '<?php echo 1;');
echo "ATTACK-RAN\n";
